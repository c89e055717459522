// The running adapter firmware: one handler per host command, each checking the body and answering from state.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_fw {

namespace {

// Handlers read values relative to this offset, for example kBody + 2 for the word after the
// action.
constexpr std::size_t kBody = kHostCmdHeaderSize;  // offset of the first body byte (most bodies: the action)

// A settable address is six bytes with the group bit of the first byte clear and at least one
// non-zero byte. 02:00:00:00:00:01 passes; 01:00:5E:00:00:01 and the all-zero address fail.
bool valid_station_address(std::span<const std::uint8_t> mac) {
    return mac.size() == 6 && (mac[0] & 0x01) == 0 &&
           std::any_of(mac.begin(), mac.end(), [](auto b) { return b != 0; });
}

std::string version_text(const FirmwareConfig& config) {
    if (!config.version_text.empty()) return config.version_text;
    char text[32];
    const std::uint32_t r = config.fw_release;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", r >> 24, (r >> 16) & 0xFF, (r >> 8) & 0xFF, r & 0xFF);
    return text;
}

}  // namespace

// Finds a command code by a linear scan of a static table, where the first entry with the code
// wins. One handler may serve several codes: the stop handler also serves UAP_BSS_RESET, and the
// byte-register handler serves REG_ACCESS_2 to _5. The returned pointer refers to static storage.
const FirmwareSim::HandlerEntry* FirmwareSim::find_handler(std::uint16_t code) {
    static const HandlerEntry kHandlers[] = {
        {Cmd::get_hw_spec, "GET_HW_SPEC", &FirmwareSim::cmd_get_hw_spec},
        {Cmd::snmp_mib, "SNMP_MIB", &FirmwareSim::cmd_snmp_mib},
        {Cmd::reg_access_1, "REG_ACCESS_1", &FirmwareSim::cmd_reg_access_1},
        {Cmd::rf_tx_power, "RF_TX_POWER", &FirmwareSim::cmd_rf_tx_power},
        {Cmd::mac_control, "MAC_CONTROL", &FirmwareSim::cmd_mac_control},
        {Cmd::mac_address, "MAC_ADDRESS", &FirmwareSim::cmd_mac_address},
        {Cmd::sleep_params, "SLEEP_PARAMS", &FirmwareSim::cmd_sleep_params},
        {Cmd::sleep_period, "SLEEP_PERIOD", &FirmwareSim::cmd_sleep_period},
        {Cmd::subscribe_event, "SUBSCRIBE_EVENT", &FirmwareSim::cmd_subscribe_event},
        {Cmd::tx_rate_query, "TX_RATE_QUERY", &FirmwareSim::cmd_tx_rate_query},
        {Cmd::ibss_coalescing_status, "IBSS_COALESCING_STATUS", &FirmwareSim::cmd_ibss_coalescing_status},
        {Cmd::ver_ext, "VER_EXT", &FirmwareSim::cmd_ver_ext},
        {Cmd::init, "INIT", &FirmwareSim::cmd_init},
        {Cmd::shutdown, "SHUTDOWN", &FirmwareSim::cmd_shutdown},
        {Cmd::uap_sys_configure, "UAP_SYS_CONFIGURE", &FirmwareSim::cmd_uap_sys_configure},
        {Cmd::uap_bss_start, "UAP_BSS_START", &FirmwareSim::cmd_uap_bss_start},
        {Cmd::uap_bss_stop, "UAP_BSS_STOP", &FirmwareSim::cmd_uap_bss_stop},
        {Cmd::uap_bss_reset, "UAP_BSS_RESET", &FirmwareSim::cmd_uap_bss_stop},
        {Cmd::uap_sta_list, "UAP_STA_LIST", &FirmwareSim::cmd_uap_sta_list},
        {Cmd::uap_sta_deauth, "UAP_STA_DEAUTH", &FirmwareSim::cmd_uap_sta_deauth},
        {Cmd::uap_assoc_decision, "UAP_ASSOC_DECISION", &FirmwareSim::cmd_uap_assoc_decision},
        {Cmd::association_timing, "ASSOCIATION_TIMING", &FirmwareSim::cmd_association_timing},
        {Cmd::soft_reset, "SOFT_RESET", &FirmwareSim::cmd_soft_reset},
        {Cmd::tx_rate_cfg, "TX_RATE_CFG", &FirmwareSim::cmd_tx_rate_cfg},
        {Cmd::recfg_tx_buf, "RECFG_TX_BUF", &FirmwareSim::cmd_recfg_tx_buf},
        {Cmd::amsdu_aggr_ctrl, "AMSDU_AGGR_CTRL", &FirmwareSim::cmd_amsdu_aggr_ctrl},
        {Cmd::ps_mode_enh, "PS_MODE_ENH", &FirmwareSim::cmd_ps_mode_enh},
        {Cmd::hs_cfg, "HS_CFG", &FirmwareSim::cmd_hs_cfg},
        {Cmd::cfg_0x119, "0x119_CFG", &FirmwareSim::cmd_cfg_0x119},
        {Cmd::get_log, "GET_LOG", &FirmwareSim::cmd_get_log},
        {Cmd::get_stats, "GET_STATS", &FirmwareSim::cmd_get_stats},
        {Cmd::reg_access_2, "REG_ACCESS_2", &FirmwareSim::cmd_reg_access_byte},
        {Cmd::reg_access_3, "REG_ACCESS_3", &FirmwareSim::cmd_reg_access_byte},
        {Cmd::reg_access_4, "REG_ACCESS_4", &FirmwareSim::cmd_reg_access_byte},
        {Cmd::reg_access_5, "REG_ACCESS_5", &FirmwareSim::cmd_reg_access_byte},
        {Cmd::radio_control, "RADIO_CONTROL", &FirmwareSim::cmd_radio_control},
        {Cmd::rf_channel, "RF_CHANNEL", &FirmwareSim::cmd_rf_channel},
        {Cmd::rf_antenna, "RF_ANTENNA", &FirmwareSim::cmd_rf_antenna},
        {Cmd::deauthenticate, "DEAUTHENTICATE", &FirmwareSim::cmd_deauthenticate},
        {Cmd::key_material, "KEY_MATERIAL", &FirmwareSim::cmd_key_material},
        {Cmd::leaky_ap_detection, "LEAKY_AP_DETECTION", &FirmwareSim::cmd_leaky_ap_detection},
        {Cmd::ad_hoc_stop, "AD_HOC_STOP", &FirmwareSim::cmd_ad_hoc_stop},
        {Cmd::eeprom_read, "EEPROM_READ", &FirmwareSim::cmd_eeprom_read},
        {Cmd::code_upgrade, "CODE_UPGRADE", &FirmwareSim::cmd_code_upgrade},
        {Cmd::mem_access, "MEM_ACCESS", &FirmwareSim::cmd_mem_access},
        {Cmd::inactivity_timeout, "INACTIVITY_TIMEOUT", &FirmwareSim::cmd_inactivity_timeout},
        {Cmd::n11_cfg, "11N_CFG", &FirmwareSim::cmd_11n_cfg},
        {Cmd::sysclock_cfg, "SYSCLOCK_CFG", &FirmwareSim::cmd_sysclock_cfg},
        {Cmd::module_type, "MODULE_TYPE", &FirmwareSim::cmd_module_type},
        {Cmd::rssi_info, "RSSI_INFO", &FirmwareSim::cmd_rssi_info},
        {Cmd::func_if_ctrl, "FUNC_IF_CTRL", &FirmwareSim::cmd_func_if_ctrl},
        {Cmd::tx_power_cfg, "TX_POWER_CFG", &FirmwareSim::cmd_tx_power_cfg},
        {Cmd::get_link_stats, "GET_LINK_STATS", &FirmwareSim::cmd_get_link_stats},
        {Cmd::heart_beat, "HEART_BEAT", &FirmwareSim::cmd_heart_beat},
        {Cmd::bss_mode, "BSS_MODE", &FirmwareSim::cmd_bss_mode},
        {Cmd::mgmt_ie_list, "MGMT_IE_LIST", &FirmwareSim::cmd_mgmt_ie_list},
        {Cmd::net_monitor, "NET_MONITOR", &FirmwareSim::cmd_net_monitor},
        {Cmd::multicast_adr, "MAC_MULTICAST_ADR", &FirmwareSim::cmd_multicast_adr},
        {Cmd::mef_cfg, "MEF_CFG", &FirmwareSim::cmd_mef_cfg},
        {Cmd::mef_cfg_enh, "MEF_CFG_ENH", &FirmwareSim::cmd_mef_cfg_enh},
        {Cmd::coalesce_cfg, "COALESCEING_CFG", &FirmwareSim::cmd_coalesce_cfg},
        {Cmd::wowlan_pattern, "WOWLAN_PATTERN_ENABLE", &FirmwareSim::cmd_wowlan_pattern},
        {Cmd::timeslice_stats, "TIMESLICE_STATS", &FirmwareSim::cmd_timeslice_stats},
        {Cmd::authorized_devices, "AUTHORIZED_DEVICES", &FirmwareSim::cmd_authorized_devices},
        {Cmd::get_device_boot_status, "GET_DEVICE_BOOT_STATUS", &FirmwareSim::cmd_device_boot_status},
        {Cmd::wmm_ts_status, "WMM_TS_STATUS", &FirmwareSim::cmd_wmm_ts_status},
        {Cmd::wmm_addts, "WMM_ADDTS_REQ", &FirmwareSim::cmd_wmm_addts},
        {Cmd::wmm_delts, "WMM_DELTS_REQ", &FirmwareSim::cmd_wmm_delts},
        {Cmd::wmm_queue_config, "WMM_QUEUE_CONFIG", &FirmwareSim::cmd_wmm_queue_config},
        {Cmd::wmm_get_status, "WMM_GET_STATUS", &FirmwareSim::cmd_wmm_get_status},
        {Cmd::wmm_queue_stats, "WMM_QUEUE_STATS", &FirmwareSim::cmd_wmm_queue_stats},
        {Cmd::addba_req, "11N_ADDBA_REQ", &FirmwareSim::cmd_addba_req},
        {Cmd::addba_rsp, "11N_ADDBA_RSP", &FirmwareSim::cmd_addba_rsp},
        {Cmd::delba, "11N_DELBA", &FirmwareSim::cmd_delba},
    };
    for (const HandlerEntry& entry : kHandlers)
        if (static_cast<std::uint16_t>(entry.code) == code) return &entry;
    // Codes absent from this table go on to the scan handlers' lookup, whose result is returned
    // unchanged.
    return find_scan_handler(code);
}

// Answers with the command's own bytes and the given result. A command shorter than a header is
// zero-padded, so the response always holds a full header.
FirmwareSim::Reply FirmwareSim::echo(const Request& request, std::uint16_t result) {
    Reply reply;
    reply.result = result;
    reply.response.assign(request.command.begin(), request.command.end());
    if (reply.response.size() < kHostCmdHeaderSize) reply.response.resize(kHostCmdHeaderSize);
    return reply;
}

// Reports the reason, then echoes the command with the malformed result.
FirmwareSim::Reply FirmwareSim::malformed(const Request& request, std::string what) {
    report(request, std::move(what));
    return echo(request, kResultMalformed);
}

// Like malformed, but answers with the unsupported result for a request naming a type or object
// the handler does not serve.
FirmwareSim::Reply FirmwareSim::unsupported(const Request& request, std::string what) {
    report(request, std::move(what));
    return echo(request, kResultUnsupported);
}

// Compares the size declared in the command header, not the length of the received bytes, and
// reports a mismatch. The caller chooses the reply.
bool FirmwareSim::expect_size(const Request& request, std::size_t size) {
    if (request.header.size == size) return true;
    report(request, "size " + std::to_string(request.header.size) + ", expected " + std::to_string(size));
    return false;
}

// Fails with a report when the command has no two bytes at kBody or its action is not in the list.
bool FirmwareSim::expect_action(const Request& request, std::initializer_list<std::uint16_t> actions) {
    const ByteReader in(request.command);
    if (!in.has(kBody, 2)) {
        report(request, "no action word");
        return false;
    }
    const std::uint16_t action = in.u16(kBody);
    if (std::find(actions.begin(), actions.end(), action) != actions.end()) return true;
    report(request, "action " + std::to_string(action) + " not accepted");
    return false;
}

// Checks size, then action, stopping at the first failure so only one problem is reported. Callers
// answer nullopt with echo rather than malformed because the report is already made.
std::optional<std::uint16_t> FirmwareSim::fixed_action(const Request& request, std::size_t size,
                                                       std::initializer_list<std::uint16_t> actions) {
    if (!expect_size(request, size) || !expect_action(request, actions)) return std::nullopt;
    return ByteReader(request.command).u16(kBody);
}

// Starts a response holding just the action at kBody; handlers then write their values after it.
FirmwareSim::Reply FirmwareSim::action_reply(std::uint16_t action) {
    Reply reply;
    put_u16(reply.response, kBody, action);
    return reply;
}

// GET_HW_SPEC: the capabilities, region and permanent address.
FirmwareSim::Reply FirmwareSim::cmd_get_hw_spec(const Request& request) {
    // Fields not copied from the configuration stay zero in the value-initialised record. The
    // record is written from offset 0, so it covers the header bytes as well as the body.
    if (!expect_size(request, kHwSpecSize)) return echo(request, kResultMalformed);
    HwSpecResponse caps{};
    caps.hw_if_version = config_.hw_if_version;
    caps.version = config_.version;
    std::copy(config_.permanent_mac.begin(), config_.permanent_mac.end(), caps.permanent_mac);
    caps.region_code = config_.region_code;
    caps.antennas = config_.antennas;
    caps.fw_release = config_.fw_release;
    caps.fw_capability = config_.fw_capability;
    caps.ht_capability = config_.ht_capability;
    caps.mcs_support = config_.mcs_support;
    caps.extra = config_.hw_spec_extra;
    Reply reply;
    put_record(reply.response, 0, caps);
    return reply;
}

// SNMP_MIB: get (value room of 128 bytes) or set (a u16) of one object.
FirmwareSim::Reply FirmwareSim::cmd_snmp_mib(const Request& request) {
    const ByteReader in(request.command);
    // The object header is checked before any field is read. A get must be exactly kSnmpGetSize
    // and declare kSnmpGetValueSize; a set must be kSnmpSetSize and declare a 2-byte value.
    if (request.header.size < kSnmpHeaderSize) return malformed(request, "shorter than the object header");
    const std::uint16_t action = in.u16(kBody);
    const std::uint16_t object = in.u16(kBody + 2);
    const std::uint16_t value_size = in.u16(kBody + 4);
    const bool get = action == kActGet;
    if (!get && action != kActSet) return malformed(request, "action " + std::to_string(action) + " not accepted");
    const std::size_t expected_size = get ? kSnmpGetSize : kSnmpSetSize;
    const std::size_t expected_value = get ? kSnmpGetValueSize : 2;
    if (request.header.size != expected_size || value_size != expected_value)
        return malformed(request, "size " + std::to_string(request.header.size) + " with value size " +
                                      std::to_string(value_size) + ", expected " + std::to_string(expected_size) +
                                      " with " + std::to_string(expected_value));
    // Only objects already in the table are served. A set never adds one, and an unknown object is
    // answered as unsupported rather than malformed.
    auto stored = state_.snmp.find(object);
    if (stored == state_.snmp.end()) return unsupported(request, "unknown object " + std::to_string(object));
    if (!get) {
        const std::uint16_t value = in.u16(kSnmpHeaderSize);
        // These two enable objects take only 0 or 1; a larger set is refused and the stored value
        // kept.
        if ((object == kSnmp11dEnable || object == kSnmp11hEnable) && value > 1)
            return malformed(request, "object " + std::to_string(object) + " set to " + std::to_string(value));
        stored->second = value;
    }
    // Get and set answer alike: the stored value after any set, declared as 2 bytes even when a
    // get offered more room.
    Reply reply = action_reply(action);
    put_u16(reply.response, kBody + 2, object);
    put_u16(reply.response, kBody + 4, 2);
    put_u16(reply.response, kSnmpHeaderSize, stored->second);
    return reply;
}

// REG_ACCESS_1: one 32-bit MAC register.
FirmwareSim::Reply FirmwareSim::cmd_reg_access_1(const Request& request) {
    // A set stores the word and then reads it back, while any other accepted action only reads.
    // Lookup uses find, so reading a never-written register answers 0 without creating an entry.
    const auto action = fixed_action(request, kRegAccessSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    const std::uint16_t offset = in.u16(kBody + 2);
    if (*action == kActSet) state_.registers[offset] = in.u32(kBody + 4);
    const auto found = state_.registers.find(offset);
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, offset);
    put_u32(reply.response, kBody + 4, found == state_.registers.end() ? 0 : found->second);
    return reply;
}

// RF_TX_POWER: the current level with the device's range.
FirmwareSim::Reply FirmwareSim::cmd_rf_tx_power(const Request& request) {
    const auto action = fixed_action(request, kRfTxPowerSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        // The level is signed and must lie within the device's range. Otherwise the failure result
        // is returned and the level kept: with a range of -2 to 20, a set of 25 fails.
        const auto level = static_cast<std::int16_t>(in.u16(kBody + 2));
        if (level < state_.min_tx_power || level > state_.max_tx_power) return echo(request, kResultFailure);
        state_.tx_power = level;
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, static_cast<std::uint16_t>(state_.tx_power));
    // The reply narrows max and min to one byte each, max first, so -2 goes out as 0xFE.
    put_u8(reply.response, kBody + 4, static_cast<std::uint8_t>(state_.max_tx_power));
    put_u8(reply.response, kBody + 5, static_cast<std::uint8_t>(state_.min_tx_power));
    return reply;
}

// MAC_CONTROL: the MAC control word sits where other commands carry their action.
FirmwareSim::Reply FirmwareSim::cmd_mac_control(const Request& request) {
    // No action is checked here. The whole first body word is stored on the interface and the
    // command echoed.
    if (!expect_size(request, kMacControlSize)) return echo(request, kResultMalformed);
    request.iface->mac_control = ByteReader(request.command).u16(kBody);
    return echo(request);
}

// MAC_ADDRESS: the interface's own address.
FirmwareSim::Reply FirmwareSim::cmd_mac_address(const Request& request) {
    const auto action = fixed_action(request, kMacAddressSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // A refused address leaves the interface's address untouched. The reply always carries the
    // address in effect after the request.
    if (*action == kActSet) {
        const auto mac = in.bytes(kBody + 2, 6);
        if (!valid_station_address(mac)) return malformed(request, "address is not a unicast address");
        std::copy(mac.begin(), mac.end(), request.iface->mac.begin());
    }
    Reply reply = action_reply(*action);
    put_bytes(reply.response, kBody + 2, request.iface->mac);
    return reply;
}

// SLEEP_PARAMS: six values for the power-save timing.
FirmwareSim::Reply FirmwareSim::cmd_sleep_params(const Request& request) {
    const auto action = fixed_action(request, kSleepParamsSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    SleepParams& params = state_.sleep_params;
    // A set replaces all six values together. The reply writes them back in the same layout: three
    // words, two bytes at kBody + 8 and + 9, and a word at kBody + 10.
    if (*action == kActSet)
        params = SleepParams{in.u16(kBody + 2), in.u16(kBody + 4), in.u16(kBody + 6),
                             in.u8(kBody + 8),  in.u8(kBody + 9),  in.u16(kBody + 10)};
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, params.value_1);
    put_u16(reply.response, kBody + 4, params.value_2);
    put_u16(reply.response, kBody + 6, params.value_3);
    put_u8(reply.response, kBody + 8, params.control_1);
    put_u8(reply.response, kBody + 9, params.control_2);
    put_u16(reply.response, kBody + 10, params.value_4);
    return reply;
}

// SLEEP_PERIOD: the U-APSD/PPS sleep period.
FirmwareSim::Reply FirmwareSim::cmd_sleep_period(const Request& request) {
    const auto action = fixed_action(request, kSleepPeriodSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // Any 16-bit period is accepted.
    if (*action == kActSet) state_.sleep_period = in.u16(kBody + 2);
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.sleep_period);
    return reply;
}

// SUBSCRIBE_EVENT: get, set, add or remove event bits; two bits carry a threshold TLV.
FirmwareSim::Reply FirmwareSim::cmd_subscribe_event(const Request& request) {
    const ByteReader in(request.command);
    // Everything is validated before any state changes, so a refused request leaves the
    // subscription and thresholds as they were. Actions above kSubscribeRemove are refused.
    if (request.header.size < kSubscribeFixedSize) return malformed(request, "shorter than action and bitmap");
    const std::uint16_t action = in.u16(kBody);
    const std::uint16_t bitmap = in.u16(kBody + 2);
    if (action > kSubscribeRemove) return malformed(request, "action " + std::to_string(action) + " not accepted");
    // TLVs are parsed from the bytes after the action and bitmap; one running past the command
    // refuses the request.
    const auto tlvs = parse_tlvs(request.command.subspan(kSubscribeFixedSize));
    if (!tlvs) return malformed(request, "TLVs run past the command");
    // Get and remove carry no TLVs, and add and remove must name at least one event. A set with an
    // empty bitmap clears every subscription.
    if ((action == kSubscribeGet || action == kSubscribeRemove) && !tlvs->empty())
        return malformed(request, "TLVs with action " + std::to_string(action));
    if ((action == kSubscribeAdd || action == kSubscribeRemove) && bitmap == 0)
        return malformed(request, "no event named for a bitwise action");

    std::optional<std::pair<std::uint8_t, std::uint8_t>> low_rssi;
    std::optional<std::uint8_t> value_0008;
    // Only the two threshold TLVs are served. Each must have a 2-byte value, appear once, and
    // belong to an event bit present in the bitmap.
    for (const Tlv& tlv : *tlvs) {
        if (tlv.type != kTlvBeaconLowRssi && tlv.type != kTlvEvent0008)
            return unsupported(request, "TLV type " + std::to_string(tlv.type));
        if (tlv.value.size() != 2)
            return malformed(request,
                             "TLV " + std::to_string(tlv.type) + " of length " + std::to_string(tlv.value.size()));
        const bool low = tlv.type == kTlvBeaconLowRssi;
        if ((low && low_rssi) || (!low && value_0008))
            return malformed(request, "TLV " + std::to_string(tlv.type) + " twice");
        if ((bitmap & (low ? kEventBitBeaconLowRssi : kEventBit0008)) == 0)
            return malformed(request, "TLV " + std::to_string(tlv.type) + " for an event not in the bitmap");
        // The low-RSSI value is threshold, then frequency; for event 0x0008 only the first byte is
        // kept.
        if (low)
            low_rssi = std::make_pair(tlv.value[0], tlv.value[1]);
        else
            value_0008 = tlv.value[0];
    }
    // Setting or adding either of these two events requires its threshold TLV in the same request.
    if (action == kSubscribeSet || action == kSubscribeAdd) {
        if ((bitmap & kEventBitBeaconLowRssi) && !low_rssi) return malformed(request, "low-RSSI event without its TLV");
        if ((bitmap & kEventBit0008) && !value_0008) return malformed(request, "event 0x0008 without its TLV");
    }

    // Example: with 0x0005 subscribed, removing 0x0004 leaves 0x0001, and adding 0x0002 gives
    // 0x0007. A get leaves the bitmap alone.
    switch (action) {
        case kSubscribeSet:
            state_.subscribed_events = bitmap;
            break;
        case kSubscribeAdd:
            state_.subscribed_events |= bitmap;
            break;
        case kSubscribeRemove:
            state_.subscribed_events &= static_cast<std::uint16_t>(~bitmap);
            break;
        default:
            break;
    }
    // Thresholds change only when their TLV came, so a later request without it keeps the old
    // values.
    if (low_rssi) std::tie(state_.low_rssi_threshold, state_.low_rssi_frequency) = *low_rssi;
    if (value_0008) state_.event_0008_value = *value_0008;
    // The reply carries the subscription as it stands after the change.
    Reply reply = action_reply(action);
    put_u16(reply.response, kBody + 2, state_.subscribed_events);
    return reply;
}

// TX_RATE_QUERY: the rate of the last transmission.
FirmwareSim::Reply FirmwareSim::cmd_tx_rate_query(const Request& request) {
    if (!expect_size(request, kTxRateQuerySize)) return echo(request, kResultMalformed);
    Reply reply;
    // The last transmission's rate index and info byte follow the header; the query's body is not
    // read.
    put_u8(reply.response, kBody, state_.tx_rate_index);
    put_u8(reply.response, kBody + 1, state_.tx_rate_info);
    return reply;
}

// IBSS_COALESCING_STATUS: the switch, and the coalesced network (none yet).
FirmwareSim::Reply FirmwareSim::cmd_ibss_coalescing_status(const Request& request) {
    const auto action = fixed_action(request, kIbssCoalescingSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // A set accepts only 0 or 1 and is answered by echoing the command, not with the stored state.
    if (*action == kActSet) {
        const std::uint16_t enable = in.u16(kBody + 2);
        if (enable > 1) return malformed(request, "enable word " + std::to_string(enable));
        state_.ibss_coalescing = enable;
        return echo(request);
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.ibss_coalescing);
    // The get reply is padded to the command's full size, so the network fields after the switch
    // word read as zero.
    reply.response.resize(kIbssCoalescingSize);
    return reply;
}

// VER_EXT: the version text for a selector.
FirmwareSim::Reply FirmwareSim::cmd_ver_ext(const Request& request) {
    if (!expect_size(request, kVerExtSize)) return echo(request, kResultMalformed);
    const std::string text = version_text(config_);
    Reply reply;
    // The selector byte is copied back but does not change the text.
    put_u8(reply.response, kBody, ByteReader(request.command).u8(kBody));
    const std::size_t length = std::min(text.size(), kVerExtTextSize - 1);  // keeps a terminating zero
    put_bytes(reply.response, kBody + 1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), length));
    // Padding to kVerExtSize zero-fills the rest of the text field. A text of kVerExtTextSize
    // characters or more is cut to kVerExtTextSize - 1 characters plus the zero.
    reply.response.resize(kVerExtSize);
    return reply;
}

// INIT: the firmware starts serving commands.
FirmwareSim::Reply FirmwareSim::cmd_init(const Request& request) {
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    // Only a header-sized INIT is accepted; it sets the initialised flag and resets no other
    // state.
    state_.initialised = true;
    return echo(request);
}

// SHUTDOWN: nothing but INIT is served afterwards.
FirmwareSim::Reply FirmwareSim::cmd_shutdown(const Request& request) {
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    // The power-save bitmap and the host-sleep configuration survive; only the asleep and
    // activated flags are cleared, so neither stays in effect across the shutdown.
    state_.initialised = false;
    ++state_.heart_beat.generation;  // no beats until the next heart-beat command
    state_.power_save.asleep = false;
    state_.host_sleep.activated = false;
    return echo(request);
}

// ASSOCIATION_TIMING: six timing values, set only.
FirmwareSim::Reply FirmwareSim::cmd_association_timing(const Request& request) {
    // Only a set is accepted. The six 32-bit values start at kBody + 4, the two bytes after the
    // action go unread, and all six replace the stored timing at once.
    if (!fixed_action(request, kAssociationTimingSize, {kActSet})) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    std::array<std::uint32_t, 6> timing{};
    for (std::size_t i = 0; i < timing.size(); ++i) timing[i] = in.u32(kBody + 4 + 4 * i);
    state_.association_timing = timing;
    return echo(request);
}

// SOFT_RESET: never answered.
FirmwareSim::Reply FirmwareSim::cmd_soft_reset(const Request& request) {
    // The size is still checked, and a wrongly sized reset is answered as malformed. A valid one
    // sets none, so no response goes out and no state changes here.
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    Reply reply;
    reply.none = true;
    return reply;
}

// TX_RATE_CFG: the ten rate bitmaps inside a rate-scope TLV, then a drop-rate TLV.
FirmwareSim::Reply FirmwareSim::cmd_tx_rate_cfg(const Request& request) {
    // The whole command, header included, is read into one record. Both TLV headers must have
    // their exact type and length, the scope TLV two bytes per bitmap.
    if (!fixed_action(request, kTxRateCfgSize)) return echo(request, kResultMalformed);
    TxRateCfgCommand command{};
    ByteReader(request.command).record(0, command);
    if (command.scope_tlv.type != kTlvRateScope || command.scope_tlv.length != 2 * kRateBitmapCount)
        return malformed(request, "rate-scope TLV " + hex_text(command.scope_tlv.type) + " of length " +
                                      std::to_string(command.scope_tlv.length));
    if (command.drop_tlv.type != kTlvRateDrop || command.drop_tlv.length != 4)
        return malformed(request, "drop-rate TLV " + hex_text(command.drop_tlv.type) + " of length " +
                                      std::to_string(command.drop_tlv.length));
    // Only a set stores. The reply is the request record with its bitmaps replaced by the stored
    // ones, so a get returns them and a set returns what was kept.
    if (command.action == kActSet) {
        if (std::all_of(std::begin(command.bitmaps), std::end(command.bitmaps), [](auto b) { return b == 0; }))
            return echo(request, kResultFailure);  // no rate left to send with
        std::copy(std::begin(command.bitmaps), std::end(command.bitmaps), state_.rate_bitmaps.begin());
    }
    std::copy(state_.rate_bitmaps.begin(), state_.rate_bitmaps.end(), std::begin(command.bitmaps));
    Reply reply;
    put_record(reply.response, 0, command);
    return reply;
}

// RECFG_TX_BUF: the transmit buffer size the firmware grants.
FirmwareSim::Reply FirmwareSim::cmd_recfg_tx_buf(const Request& request) {
    const auto action = fixed_action(request, kRecfgTxBufSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        const std::uint16_t wanted = in.u16(kBody + 2);
        // Only 2048, 4096 and 8192 are accepted, and the grant is capped by the device's maximum:
        // asking 8192 with a maximum of 4096 grants and reports 4096.
        if (wanted != 2048 && wanted != 4096 && wanted != 8192)
            return malformed(request, "buffer size " + std::to_string(wanted));
        state_.tx_buf_size = std::min(wanted, config_.max_tx_buf_size);
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, state_.tx_buf_size);
    return reply;
}

// AMSDU_AGGR_CTRL: A-MSDU aggregation on or off, with the buffer size in use.
FirmwareSim::Reply FirmwareSim::cmd_amsdu_aggr_ctrl(const Request& request) {
    const auto action = fixed_action(request, kAmsduAggrCtrlSize);
    if (!action) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    if (*action == kActSet) {
        const std::uint16_t enable = in.u16(kBody + 2);
        // The enable word must be 0 or 1.
        if (enable > 1) return malformed(request, "enable word " + std::to_string(enable));
        state_.amsdu_enabled = enable == 1;
    }
    Reply reply = action_reply(*action);
    // The buffer size is reported only while aggregation is on, for example 1 and 4096, otherwise
    // 0 and 0.
    put_u16(reply.response, kBody + 2, state_.amsdu_enabled ? 1 : 0);
    put_u16(reply.response, kBody + 4, state_.amsdu_enabled ? state_.tx_buf_size : 0);
    return reply;
}

// PS_MODE_ENH: power save on, off, its state, or the host's sleep confirm.
FirmwareSim::Reply FirmwareSim::cmd_ps_mode_enh(const Request& request) {
    const ByteReader in(request.command);
    // Action and bitmap are read only after this length check. A sleep confirm goes to its own
    // handler before any other check.
    if (request.header.size < kPsModeFixedSize) return malformed(request, "shorter than action and bitmap");
    const std::uint16_t action = in.u16(kBody);
    const std::uint16_t bitmap = in.u16(kBody + 2);
    PowerSaveState& ps = state_.power_save;
    switch (action) {
        case kPsActSleepConfirm:
            return sleep_confirm(request);
        case kPsActGet: {
            // A get must be exactly the fixed size. After the bitmap come the micro-AP sleep and
            // inactivity TLVs, each only when the micro-AP bit is on and those values were stored.
            // Resizing to the final offset ends the reply right after the last TLV.
            if (!expect_size(request, kPsModeFixedSize)) return echo(request, kResultMalformed);
            Reply reply = action_reply(action);
            put_u16(reply.response, kBody + 2, ps.bitmap);
            std::size_t offset = kPsModeFixedSize;
            auto add_u32_tlv = [&](std::uint16_t type, const std::array<std::uint32_t, 3>& values) {
                put_u16(reply.response, offset, type);
                put_u16(reply.response, offset + 2, kUapPsParamsLength);
                for (std::size_t i = 0; i < values.size(); ++i) put_u32(reply.response, offset + 4 + 4 * i, values[i]);
                offset += kTlvHeaderSize + kUapPsParamsLength;
            };
            if (ps.bitmap & kPsBitMicroAp) {
                if (ps.uap_sleep_params) add_u32_tlv(kTlvUapSleepParams, *ps.uap_sleep_params);
                if (ps.uap_inactivity_params) add_u32_tlv(kTlvUapInactivity, *ps.uap_inactivity_params);
            }
            reply.response.resize(offset);
            return reply;
        }
        case kPsActDisable:
        case kPsActEnable:
            break;
        default:
            return malformed(request, "action " + hex_text(action) + " not accepted");
    }
    // Enable and disable must name at least one mode and no unknown bits.
    if (bitmap == 0 || (bitmap & ~kPsKnownBits) != 0) return malformed(request, "bitmap " + hex_text(bitmap));
    // Disable takes no TLVs and clears only the named bits; stored parameters are kept for a later
    // enable.
    if (action == kPsActDisable) {
        if (!expect_size(request, kPsModeFixedSize)) return echo(request, kResultMalformed);
        ps.bitmap &= static_cast<std::uint16_t>(~bitmap);
        return echo(request);
    }

    // A first pass checks every TLV and a second applies them, so a refused enable changes
    // nothing. Each type may appear once, with its exact length, and only when its mode is in the
    // bitmap.
    const auto tlvs = parse_tlvs(request.command.subspan(kPsModeFixedSize));
    if (!tlvs) return malformed(request, "TLVs run past the command");
    std::set<std::uint16_t> seen;
    for (const Tlv& tlv : *tlvs) {
        std::size_t length = 0;
        std::uint16_t needs = 0;
        switch (tlv.type) {
            case kTlvPsParams:
                length = kPsParamsLength, needs = kPsBitStation;
                break;
            case kTlvAutoDeepSleep:
                length = kAutoDeepSleepLength, needs = kPsBitAutoDeepSleep;
                break;
            case kTlvUapSleepParams:
            case kTlvUapInactivity:
                length = kUapPsParamsLength, needs = kPsBitMicroAp;
                break;
            default:
                return unsupported(request, "TLV type " + hex_text(tlv.type));
        }
        if (!seen.insert(tlv.type).second) return malformed(request, "TLV " + hex_text(tlv.type) + " twice");
        if (tlv.value.size() != length)
            return malformed(request, "TLV " + hex_text(tlv.type) + " of length " + std::to_string(tlv.value.size()));
        if ((bitmap & needs) == 0) return malformed(request, "TLV " + hex_text(tlv.type) + " for a mode not enabled");
    }
    // Station power save and automatic deep sleep need their parameters. The micro-AP mode can be
    // enabled without its TLVs and then keeps any stored ones.
    if ((bitmap & kPsBitStation) && !seen.count(kTlvPsParams))
        return malformed(request, "station power save without its parameters");
    if ((bitmap & kPsBitAutoDeepSleep) && !seen.count(kTlvAutoDeepSleep))
        return malformed(request, "automatic deep sleep without its idle time");

    for (const Tlv& tlv : *tlvs) {
        const ByteReader value(tlv.value);
        switch (tlv.type) {
            case kTlvPsParams:
                // Station parameters are consecutive 16-bit words, the deep-sleep idle time is one
                // word, and each micro-AP TLV is three 32-bit words.
                for (std::size_t i = 0; i < ps.station_params.size(); ++i) ps.station_params[i] = value.u16(2 * i);
                break;
            case kTlvAutoDeepSleep:
                ps.deep_sleep_idle_time = value.u16(0);
                break;
            default: {
                const std::array<std::uint32_t, 3> words{value.u32(0), value.u32(4), value.u32(8)};
                (tlv.type == kTlvUapSleepParams ? ps.uap_sleep_params : ps.uap_inactivity_params) = words;
            }
        }
    }
    // Enabling adds to the modes already on rather than replacing them.
    ps.bitmap |= bitmap;
    return echo(request);
}

// The sleep confirm: the firmware goes to sleep when power save allows it.
FirmwareSim::Reply FirmwareSim::sleep_confirm(const Request& request) {
    if (!expect_size(request, kPsModeFixedSize)) return echo(request, kResultMalformed);
    // In a sleep confirm, the word after the action says whether to answer: 0 for no response, 1
    // for a result.
    const std::uint16_t wants_answer = ByteReader(request.command).u16(kBody + 2);
    if (wants_answer > 1) return malformed(request, "sleep confirm with answer word " + std::to_string(wants_answer));
    PowerSaveState& ps = state_.power_save;
    // The sleep is accepted when any known power-save mode is on. The confirming interface's BSS
    // type and number are recorded, and each outcome is counted.
    const bool accepted = (ps.bitmap & kPsKnownBits) != 0;
    if (accepted) {
        ps.asleep = true;
        ++ps.sleep_confirms_accepted;
        ps.sleep_confirm_bss_type = request.iface->bss_type;
        ps.sleep_confirm_bss_num = request.iface->bss_num;
    } else {
        ++ps.sleep_confirms_refused;
    }
    // With no answer wanted nothing is sent, even when the confirm was refused.
    if (wants_answer == 0) {
        Reply reply;
        reply.none = true;
        return reply;
    }
    return echo(request, accepted ? kResultSuccess : kResultFailure);
}

// HS_CFG: configure the host-sleep conditions, cancel them, or activate host sleep.
FirmwareSim::Reply FirmwareSim::cmd_hs_cfg(const Request& request) {
    const ByteReader in(request.command);
    if (request.header.size < kHsCfgShortSize)
        return malformed(request, "shorter than " + std::to_string(kHsCfgShortSize) + " bytes");
    const std::uint16_t action = in.u16(kBody);
    HostSleepState& hs = state_.host_sleep;
    // Activation must be exactly the short form with the word 1, and fails unless conditions are
    // configured. The reply reports the armed conditions, GPIO and gap, and each activation is
    // counted.
    if (action == kHsActActivate) {
        if (!expect_size(request, kHsCfgShortSize)) return echo(request, kResultMalformed);
        if (in.u16(kBody + 2) != 1) return malformed(request, "activation word " + std::to_string(in.u16(kBody + 2)));
        if (!hs.configured) return echo(request, kResultFailure);  // nothing to wake the host for
        hs.activated = true;
        ++hs.activations;
        Reply reply = action_reply(action);
        put_u32(reply.response, kBody + 2, hs.conditions);
        put_u8(reply.response, kBody + 6, hs.gpio);
        put_u8(reply.response, kBody + 7, hs.gap);
        return reply;
    }
    if (action != kHsActConfigure) return malformed(request, "action " + std::to_string(action) + " not accepted");

    // Conditions sit at kBody + 2, and the GPIO and gap bytes at + 6 and + 7. The short form stops
    // there; a longer request must reach kHsCfgSize, so a size between the two is refused.
    const std::uint32_t conditions = in.u32(kBody + 2);
    std::optional<std::uint32_t> dtim_interval;
    std::optional<std::uint32_t> inactivity;
    std::span<const std::uint8_t> arp_filter;
    if (request.header.size != kHsCfgShortSize) {
        // The long form: the wake-parameter TLV, then the ARP filter when one is attached.
        if (request.header.size < kHsCfgSize) return malformed(request, "size " + std::to_string(request.header.size));
        if (in.u16(kBody + 8) != kTlvHsWakeParams || in.u16(kBody + 10) != kHsWakeParamsLength)
            return malformed(request, "wake-parameter TLV " + hex_text(in.u16(kBody + 8)) + " of length " +
                                          std::to_string(in.u16(kBody + 10)));
        // The wake-parameter values follow their TLV header at kBody + 12 and + 16. All command
        // bytes after the fixed long form are the ARP filter, up to kMaxArpFilterSize.
        dtim_interval = in.u32(kBody + 12);
        inactivity = in.u32(kBody + 16);
        arp_filter = request.command.subspan(kHsCfgSize);
        if (arp_filter.size() > kMaxArpFilterSize)
            return malformed(request, "ARP filter of " + std::to_string(arp_filter.size()) + " bytes");
        if (conditions == kHsConditionsCancel && !arp_filter.empty())
            return malformed(request, "ARP filter with a cancel");
    }
    // All fields are replaced together, so a short-form configure clears the DTIM interval,
    // inactivity timeout and ARP filter left by an earlier long form.
    hs.conditions = conditions;
    hs.gpio = in.u8(kBody + 6);
    hs.gap = in.u8(kBody + 7);
    hs.dtim_interval = dtim_interval;
    hs.inactivity_timeout = inactivity;
    hs.arp_filter.assign(arp_filter.begin(), arp_filter.end());
    // The cancel value both disarms host sleep and ends any activation.
    hs.configured = conditions != kHsConditionsCancel;
    if (!hs.configured) hs.activated = false;
    // Arming starts a new sleep: the last wake's reason is no longer the answer, and a host that wakes on its own
    // hears none (the cancel keeps it for the reason query that follows).
    if (hs.configured) {
        state_.rx_filter.wake_reason = 0;
        state_.rx_filter.wake_pattern_id = 0;
    }
    return echo(request);
}

// 0x119_CFG: two flag bits, set only.
FirmwareSim::Reply FirmwareSim::cmd_cfg_0x119(const Request& request) {
    // Only a set is accepted, and only bits within kCfg0x119Bits may be on; the word replaces the
    // stored one.
    if (!fixed_action(request, kCfg0x119Size, {kActSet})) return echo(request, kResultMalformed);
    const std::uint32_t bits = ByteReader(request.command).u32(kBody + 2);
    if ((bits & ~kCfg0x119Bits) != 0) return malformed(request, "bits " + hex_text(bits) + " beyond bits 0 and 2");
    state_.cfg_0x119 = bits;
    return echo(request);
}

}  // namespace wlan_fw
