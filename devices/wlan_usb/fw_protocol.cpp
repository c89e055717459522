// Names of the firmware's host commands, for transcripts and test messages.
#include "devices/wlan_usb/fw_protocol.h"

namespace wlan_fw {

// Maps a 16-bit host command code to a string literal spelled like its Cmd enumerator. The pointer
// stays valid for the whole program and must not be freed. Callers get null rather than fallback
// text, so they must check for it before printing.
const char* command_name(std::uint16_t code) {
    // The cast is defined for every u16 because Cmd's underlying type is std::uint16_t, and values
    // with no case fall to default. A response keeps kResponseBit set, so command_name(0x8028) is
    // null. The caller must clear the bit first: 0x8028 & ~0x8000 gives 0x0028, mac_control.
    switch (static_cast<Cmd>(code)) {
        case Cmd::get_hw_spec: return "get_hw_spec";
        case Cmd::get_log: return "get_log";
        case Cmd::multicast_adr: return "multicast_adr";
        case Cmd::get_stats: return "get_stats";
        case Cmd::snmp_mib: return "snmp_mib";
        // The five reg_access entries are distinct codes (0x0019, 0x001a, 0x001b, 0x00ad, 0x00ed),
        // each named on its own.
        case Cmd::reg_access_1: return "reg_access_1";
        case Cmd::reg_access_2: return "reg_access_2";
        case Cmd::reg_access_3: return "reg_access_3";
        case Cmd::radio_control: return "radio_control";
        case Cmd::rf_channel: return "rf_channel";
        case Cmd::rf_tx_power: return "rf_tx_power";
        case Cmd::rf_antenna: return "rf_antenna";
        case Cmd::deauthenticate: return "deauthenticate";
        // associate (0x0012) comes after deauthenticate (0x0024), because case order follows no
        // numeric order. A new case can go anywhere, but one repeating an existing value will not
        // compile.
        case Cmd::associate: return "associate";
        case Cmd::ad_hoc_start: return "ad_hoc_start";
        case Cmd::ad_hoc_join: return "ad_hoc_join";
        case Cmd::mac_control: return "mac_control";
        case Cmd::leaky_ap_detection: return "leaky_ap_detection";
        case Cmd::ad_hoc_stop: return "ad_hoc_stop";
        case Cmd::mac_address: return "mac_address";
        case Cmd::eeprom_read: return "eeprom_read";
        case Cmd::sleep_params: return "sleep_params";
        case Cmd::sleep_period: return "sleep_period";
        case Cmd::code_upgrade: return "code_upgrade";
        case Cmd::subscribe_event: return "subscribe_event";
        case Cmd::tx_rate_query: return "tx_rate_query";
        case Cmd::ibss_coalescing_status: return "ibss_coalescing_status";
        case Cmd::mem_access: return "mem_access";
        case Cmd::inactivity_timeout: return "inactivity_timeout";
        case Cmd::sysclock_cfg: return "sysclock_cfg";
        case Cmd::ver_ext: return "ver_ext";
        case Cmd::module_type: return "module_type";
        case Cmd::mef_cfg: return "mef_cfg";
        case Cmd::rssi_info: return "rssi_info";
        case Cmd::init: return "init";
        case Cmd::shutdown: return "shutdown";
        case Cmd::func_if_ctrl: return "func_if_ctrl";
        case Cmd::reg_access_4: return "reg_access_4";
        // uap_sys_configure is the one uap_ command with a case here. uap_bss_start, uap_bss_stop,
        // uap_sta_list and the other uap_ codes reach default and return null. So do key_material
        // and the wfd_ codes.
        case Cmd::uap_sys_configure: return "uap_sys_configure";
        case Cmd::n11_cfg: return "n11_cfg";
        case Cmd::tx_power_cfg: return "tx_power_cfg";
        case Cmd::get_link_stats: return "get_link_stats";
        case Cmd::association_timing: return "association_timing";
        case Cmd::soft_reset: return "soft_reset";
        case Cmd::tx_rate_cfg: return "tx_rate_cfg";
        case Cmd::recfg_tx_buf: return "recfg_tx_buf";
        case Cmd::heart_beat: return "heart_beat";
        case Cmd::amsdu_aggr_ctrl: return "amsdu_aggr_ctrl";
        case Cmd::ps_mode_enh: return "ps_mode_enh";
        case Cmd::hs_cfg: return "hs_cfg";
        case Cmd::reg_access_5: return "reg_access_5";
        case Cmd::mgmt_ie_list: return "mgmt_ie_list";
        case Cmd::bss_mode: return "bss_mode";
        case Cmd::net_monitor: return "net_monitor";
        case Cmd::mef_cfg_enh: return "mef_cfg_enh";
        case Cmd::coalesce_cfg: return "coalesce_cfg";
        case Cmd::wowlan_pattern: return "wowlan_pattern";
        // The name carries the code itself, so transcripts show "cfg_0x119" for 0x0119.
        case Cmd::cfg_0x119: return "cfg_0x119";
        case Cmd::timeslice_stats: return "timeslice_stats";
        case Cmd::authorized_devices: return "authorized_devices";
        // Its code 0x111f lies far above the other commands. Its answer 0x911f maps back to this
        // name only after clearing kResponseBit.
        case Cmd::get_device_boot_status: return "get_device_boot_status";
        case Cmd::wmm_ts_status: return "wmm_ts_status";
        case Cmd::wmm_addts: return "wmm_addts";
        case Cmd::wmm_delts: return "wmm_delts";
        case Cmd::wmm_queue_config: return "wmm_queue_config";
        case Cmd::wmm_get_status: return "wmm_get_status";
        case Cmd::wmm_queue_stats: return "wmm_queue_stats";
        case Cmd::addba_req: return "addba_req";
        case Cmd::addba_rsp: return "addba_rsp";
        case Cmd::delba: return "delba";
        case Cmd::scan: return "scan";
        case Cmd::domain_info: return "domain_info";
        case Cmd::tpc_info: return "tpc_info";
        case Cmd::tpc_request: return "tpc_request";
        case Cmd::chan_sw_ann: return "chan_sw_ann";
        case Cmd::meas_request: return "meas_request";
        case Cmd::meas_get_report: return "meas_get_report";
        case Cmd::bg_scan_config: return "bg_scan_config";
        case Cmd::bg_scan_query: return "bg_scan_query";
        case Cmd::coex_2040: return "coex_2040";
        case Cmd::tx_bf_cfg: return "tx_bf_cfg";
        // Reached by any value with no case above, for example 0x0001 or 0xffff, which lie outside
        // the enumeration.
        default: return nullptr;
    }
}

}  // namespace wlan_fw
