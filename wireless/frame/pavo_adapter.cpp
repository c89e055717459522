// pavo_adapter: the adapter life cycle and notifications, the registry keyword table and reader, and the appliers.
#include "frame/pavo_adapter.h"

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid6.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_log.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_tx.h"
#include "frame/pavo_usb.h"
#include "platform/ndis_file.h"
#include "platform/time.h"
#include "platform/ndis_workitem.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"

// Each row takes the size and offset of its field in pavo_reg_params from the field name, so the
// reader stores into the right bytes without per-field code. The keyword also serves as the row's
// name in the logs.
#define PAVO_REG_ROW(keyword, field, default_value, min_value, max_value, range_mode)                             \
    pavo_reg_table_entry {                                                                                      \
        NDIS_STRING_CONST(keyword), NdisParameterInteger, range_mode,                                           \
            static_cast<UCHAR>(sizeof(pavo_reg_params::field)), static_cast<ULONG>(offsetof(pavo_reg_params, field)), \
            default_value, min_value, max_value, keyword                                                        \
    }

// Rows are read in this order, and the first one that fails ends the whole read. For example, a
// FragThresh of 100 is below its minimum of 256, so the default mode stores 2346 instead.
const pavo_reg_table_entry pavo_reg_table[PAVO_REG_TABLE_ROWS] = {
    PAVO_REG_ROW("RTSThresh", rts_thresh, 2347, 0, 2347, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("FragThresh", frag_thresh, 2346, 256, 2346, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("EnableWOW", enable_wow, 1, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("Band", band, 6, 0, 6, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("AdhocBand", adhoc_band, 0, 0, 3, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("AdhocChannel", adhoc_channel, 6, 1, 165, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("DataRate", data_rate, 12, 0, 12, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("EnableDot11d", enable_dot11d, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("Dot11nDataRate", dot11n_data_rate, 255, 0, 255, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("Dot11nAggMode", dot11n_agg_mode, 1, 0, 3, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("GuardInterval", guard_interval, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("EnableGF", enable_gf, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("2.4GhzAutoUse40MHz", auto_use_40mhz_2_4ghz, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("5GhzAutoUse40MHz", auto_use_40mhz_5ghz, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("HTTxRxStream", ht_tx_rx_stream, 2, 0, 2, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("RadioEnabled", radio_enabled, 1, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("SleepPeriod", sleep_period, 20, 0, 60, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("InactivityTimeout", inactivity_timeout, 20, 1, 1000, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("LocalListenInterval", local_listen_interval, 0, 0, 20, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("EnforceOnBoardFW", enforce_onboard_fw, 1, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("NumOfRxBuffer", num_rx_buffer, 256, 64, 256, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("RxLowWaterLevel", rx_low_water_level, 25, 64, 256, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("NumOfTxBuffer", num_tx_buffer, 256, 32, 256, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("MfgMode", mfg_mode, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("EnableTracing", enable_tracing, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("DebugMask", debug_mask, 0x68400017, 0, 0xFFFFFFFF, PAVO_REG_RANGE_NONE),
    PAVO_REG_ROW("PoorRssiFactor", poor_rssi_factor, 4, 1, 10, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("RoamBssRssiFactor", roam_bss_rssi_factor, 3, 1, 10, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("ATIMWindow", atim_window, 4, 0, 50, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("PSProto", ps_proto, 0, 0, 3, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("rstt", rstt, 32, 1, 32, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("tstt", tstt, 32, 1, 32, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("BeamForming", beam_forming, 0, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("*PacketCoalescing", packet_coalescing, 1, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("*SelectiveSuspend", selective_suspend, 1, 0, 1, PAVO_REG_RANGE_DEFAULT),
    PAVO_REG_ROW("SdClock", sd_clock, 0, 0, 104000, PAVO_REG_RANGE_DEFAULT),
};

#undef PAVO_REG_ROW

namespace {

// Pending counts as success: a request queued to the core is treated as applied without waiting
// for its completion.
bool pavo_cora_ok(cora_status cstatus) { return cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING; }

// Range check of one value by the row's mode; false when the row fails the read.
bool pavo_reg_range_check(const pavo_reg_table_entry& row, ULONG* pvalue, bool* pdefaulted) {
    const ULONG value = *pvalue;
    // In the default mode, an out-of-range value is replaced by the default and marked defaulted.
    // In clamp mode, it is pinned to the nearer bound (min 1, max 10 and 12 give 10) without the
    // mark. In fail mode, it ends the read. Any other mode passes the value through unchecked.
    switch (row.flags & PAVO_REG_RANGE_MASK) {
        case PAVO_REG_RANGE_DEFAULT:
            if (value < row.min_value || value > row.max_value) {
                PAVO_LOG_W("\t%s: parm_value= %d < Min= %d.  Assuming default\n", row.name, static_cast<int>(value),
                           static_cast<int>(row.min_value));
                *pvalue = row.default_value;
                *pdefaulted = true;
            }
            return true;
        case PAVO_REG_RANGE_CLAMP:
            if (value < row.min_value) {
                PAVO_LOG_W("\t%s: parm_value= %d < Min= %d.  Assuming MIN value\n", row.name, static_cast<int>(value),
                           static_cast<int>(row.min_value));
                *pvalue = row.min_value;
            } else if (value > row.max_value) {
                PAVO_LOG_W("\t%s: parm_value= %d > Max= %d.  Assuming MAX value\n", row.name, static_cast<int>(value),
                           static_cast<int>(row.max_value));
                *pvalue = row.max_value;
            }
            return true;
        case PAVO_REG_RANGE_FAIL:
            if (value < row.min_value || value > row.max_value) {
                PAVO_LOG_E("\t%s: parm_value= %d < Min= %d or > Max =%d.  Range check error.  FAILING\n", row.name,
                           static_cast<int>(value), static_cast<int>(row.min_value), static_cast<int>(row.max_value));
                return false;
            }
            return true;
        default:
            return true;
    }
}

// Reads one row into the registry block; returns the status that ends the read, or success to go on.
cora_status pavo_read_registry_entry(pavo_adapter* ppavo, NDIS_HANDLE config, const pavo_reg_table_entry& row) {
    // The table must give each row a one, two or four-byte field. A row of any other size ends the
    // whole read with failure.
    if (row.var_size != sizeof(UCHAR) && row.var_size != sizeof(USHORT) && row.var_size != sizeof(ULONG)) {
        PAVO_ASSERT_TEXT(false,
                         "( sizeof( UCHAR ) == ptable_entry->var_size ) || ( sizeof( USHORT ) == "
                         "ptable_entry->var_size ) || ( sizeof( ULONG ) == ptable_entry->var_size )");
        PAVO_LOG_W("%s: Invalid ParamSize= %d in the table.\n", row.name, row.var_size);
        return CORA_STATUS_FAILURE;
    }
    // The field must lie wholly inside pavo_reg_params. Subtracting the size, at most four, from
    // sizeof keeps the offset-plus-size test from overflowing.
    if (row.field_offset > sizeof(pavo_reg_params) - row.var_size) {
        PAVO_LOG_W("%s: Invalid ParamSize= %d in the table.\n", row.name, row.var_size);
        return CORA_STATUS_FAILURE;
    }
    // Any row type other than NdisParameterInteger ends the read with INVAL. The assert only flags
    // types that are not hex integers either.
    if (row.reg_type != NdisParameterInteger) {
        PAVO_ASSERT_TEXT(row.reg_type == NdisParameterHexInteger,
                         "( NdisParameterInteger == ptable_entry->reg_type ) || ( NdisParameterHexInteger == "
                         "ptable_entry->reg_type )");
        PAVO_LOG_E("%s: Invalid parameter type =%d in the table )\n", row.name, row.reg_type);
        return CORA_STATUS_INVAL;
    }

    NDIS_STRING keyword = row.keyword;
    NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
    NDIS_CONFIGURATION_PARAMETER* parameter = nullptr;
    // Always asks for an integer. NDIS may still hand back another type, which is checked below.
    NdisReadConfiguration(&nstatus, &parameter, config, &keyword, NdisParameterInteger);

    bool found = false;
    ULONG value = row.default_value;
    if (nstatus == NDIS_STATUS_SUCCESS && parameter != nullptr) {
        // Either integer form is accepted. Any other returned type counts as not found, and the
        // row's default stays.
        if (parameter->ParameterType == NdisParameterInteger || parameter->ParameterType == NdisParameterHexInteger) {
            value = parameter->ParameterData.IntegerData;
            found = true;
        } else {
            PAVO_LOG_W("%s: Returned parameter type %d did not match requested %d. Assuming parameter was not "
                       "found.\n",
                       row.name, static_cast<int>(parameter->ParameterType), static_cast<int>(NdisParameterInteger));
        }
    }
    // A mandatory row missing from the registry ends the read. Optional rows fall back to their
    // default.
    if (!found && (row.flags & PAVO_REG_MANDATORY) != 0) {
        PAVO_LOG_E("%s: Mandatory entry NOT IN REGISTRY!  Failing.\n", row.name);
        return CORA_STATUS_FAILURE;
    }

    // A value that was not found starts out marked as defaulted, and the default-mode range check
    // may also set the mark. The log line uses it to tell registry values from defaults.
    bool defaulted = !found;
    if (!pavo_reg_range_check(row, &value, &defaulted)) return CORA_STATUS_FAILURE;

    auto* field = reinterpret_cast<UCHAR*>(&ppavo->reg) + row.field_offset;
    // Stores the value little-endian, keeping only var_size low bytes. For example, 2347 (0x092B)
    // in a two-byte field writes 0x2B then 0x09.
    for (ULONG i = 0; i < row.var_size; ++i) field[i] = static_cast<UCHAR>(value >> (8 * i));

    PAVO_LOG_I("\t%s: parm_value= %d Default= %d Size= %d (%s)\n", row.name, static_cast<int>(value),
               static_cast<int>(row.default_value), row.var_size,
               defaulted ? "Default Value used" : "Value from Registry");
    return CORA_STATUS_SUCCESS;
}

bool pavo_band_config_known(ULONG bands) {
    // Only these exact band masks are kept by pavo_select_band_config. Any other mask is replaced
    // there by a wider default set.
    switch (bands) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 11:
        case 20:
            return true;
        default:
            return false;
    }
}

// 40 MHz ad hoc operation when the 40 MHz keyword of a band in use is set.
ULONG pavo_adhoc_secondary_channel(const pavo_reg_params* preg, ULONG adhoc_bands) {
    // For example, with only the 5 GHz keyword set, ad hoc bands that include AN give 1, while
    // GN-only bands give 0.
    const bool use_2_4 = preg->auto_use_40mhz_2_4ghz != 0;
    const bool use_5 = preg->auto_use_40mhz_5ghz != 0;
    if (use_2_4 && use_5 && (adhoc_bands & (PAVO_BAND_GN | PAVO_BAND_AN)) != 0) return 1;
    if (use_5 && (adhoc_bands & PAVO_BAND_AN) != 0) return 1;
    if (use_2_4 && (adhoc_bands & PAVO_BAND_GN) != 0) return 1;
    return 0;
}

}  // namespace

// Opens the configuration once, reads the rows in order and stops at the first non-success,
// returning that status. Once the open has succeeded, the configuration is closed on every path.
cora_status pavo_read_registry_table(pavo_adapter* ppavo, const pavo_reg_table_entry* ptable, ULONG num_entries) {
    if (ppavo == nullptr || ptable == nullptr) {
        PAVO_ASSERT(ppavo && ptable);
        return CORA_STATUS_INVAL;
    }
    NDIS_HANDLE config = nullptr;
    if (!pavo_ndis_open_configuration(ppavo, &config)) {
        PAVO_LOG_E("open_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    for (ULONG i = 0; i < num_entries && cstatus == CORA_STATUS_SUCCESS; ++i) {
        cstatus = pavo_read_registry_entry(ppavo, config, ptable[i]);
    }
    NdisCloseConfiguration(config);
    return cstatus;
}

cora_status pavo_parse_reg_band(pavo_priv* ppriv, ULONG band, ULONG adhoc_band, ULONG* pinfra_bands,
                                ULONG* padhoc_bands) {
    if (ppriv == nullptr || pinfra_bands == nullptr || padhoc_bands == nullptr) {
        PAVO_ASSERT(ppriv && pinfra_bands && padhoc_bands);
        return CORA_STATUS_INVAL;
    }
    // Band values 1 to 5 pick fixed infrastructure sets. Anything else, including the default of
    // 6, enables all five bands.
    switch (band) {
        case 1:
            *pinfra_bands = PAVO_BAND_A | PAVO_BAND_AN;
            break;
        case 2:
            *pinfra_bands = PAVO_BAND_A;
            break;
        case 3:
            *pinfra_bands = PAVO_BAND_B | PAVO_BAND_G | PAVO_BAND_GN;
            break;
        case 4:
            *pinfra_bands = PAVO_BAND_B | PAVO_BAND_G;
            break;
        case 5:
            *pinfra_bands = PAVO_BAND_B;
            break;
        default:
            *pinfra_bands = PAVO_BAND_B | PAVO_BAND_G | PAVO_BAND_A | PAVO_BAND_GN | PAVO_BAND_AN;
            break;
    }
    // AdhocBand values 1 to 3 pick fixed ad hoc sets. Anything else, including the default of 0,
    // gives B|G.
    switch (adhoc_band) {
        case 1:
            *padhoc_bands = PAVO_BAND_B | PAVO_BAND_G | PAVO_BAND_GN;
            break;
        case 2:
            *padhoc_bands = PAVO_BAND_A;
            break;
        case 3:
            *padhoc_bands = PAVO_BAND_A | PAVO_BAND_AN;
            break;
        default:
            *padhoc_bands = PAVO_BAND_B | PAVO_BAND_G;
            break;
    }
    PAVO_LOG_I("REG INFRA BAND VALUE:%d  PAVO CONFIG BAND:%d\n", static_cast<int>(band),
               static_cast<int>(*pinfra_bands));
    PAVO_LOG_I("REG ADHOC BAND VALUE:%d  PAVO CONFIG BAND:%d\n", static_cast<int>(adhoc_band),
               static_cast<int>(*padhoc_bands));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_select_band_config(pavo_priv* ppriv, ULONG infra_bands, ULONG adhoc_bands,
                                    pavo_band_config* pband_config) {
    if (ppriv == nullptr || pband_config == nullptr) {
        PAVO_ASSERT(ppriv && pband_config);
        return CORA_STATUS_INVAL;
    }
    // Each band mask is kept only if it is one of the known masks. Otherwise the infrastructure
    // set widens to all five bands and the ad hoc set to B|G.
    pband_config->infra_bands =
        pavo_band_config_known(infra_bands) ? infra_bands
                                            : (PAVO_BAND_B | PAVO_BAND_G | PAVO_BAND_A | PAVO_BAND_GN | PAVO_BAND_AN);
    pband_config->adhoc_bands = pavo_band_config_known(adhoc_bands) ? adhoc_bands : (PAVO_BAND_B | PAVO_BAND_G);
    // The fallback ad hoc channel is 36 when the ad hoc set is A alone or A|AN, and 6 otherwise.
    // The caller uses it only when its first try is refused.
    pband_config->adhoc_channel =
        (pband_config->adhoc_bands == PAVO_BAND_A || pband_config->adhoc_bands == (PAVO_BAND_A | PAVO_BAND_AN)) ? 36
                                                                                                                 : 6;
    return CORA_STATUS_SUCCESS;
}

// Parses the registry bands, intersects them with the core's current configuration, and sets the
// result. If the core refuses, it tries once more with fallbacks.
cora_status pavo_set_reg_band_param(pavo_priv* ppriv, const pavo_reg_params* preg) {
    if (ppriv == nullptr || preg == nullptr) {
        PAVO_ASSERT(ppriv && preg);
        return CORA_STATUS_INVAL;
    }
    ULONG parsed_infra = 0;
    ULONG parsed_adhoc = 0;
    cora_status cstatus = pavo_parse_reg_band(ppriv, preg->band, preg->adhoc_band, &parsed_infra, &parsed_adhoc);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_parse_reg_band Failed  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    ULONG current_infra = 0;
    ULONG current_adhoc = 0;
    ULONG current_channel = 0;
    ULONG current_sec_channel = 0;
    cstatus = pavo_get_band_cfg(ppriv, &current_infra, &current_adhoc, &current_channel, &current_sec_channel);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_get_band_cfg. Failed  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    // The registry bands are intersected with the core's current ones. For example, registry
    // B|G|GN over a current B|G gives B|G. An intersection that is not a known mask is widened
    // again by the selection step.
    const ULONG infra = parsed_infra & current_infra;
    const ULONG adhoc = parsed_adhoc & current_adhoc;
    pavo_band_config selected = {};
    cstatus = pavo_select_band_config(ppriv, infra, adhoc, &selected);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_select_band_config Failed  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    ULONG set_infra = selected.infra_bands;
    ULONG set_adhoc = selected.adhoc_bands;
    // The first try uses the ad hoc channel from the registry, not the one the selection computed.
    ULONG set_channel = preg->adhoc_channel;
    ULONG set_sec_channel = pavo_adhoc_secondary_channel(preg, set_adhoc);
    PAVO_LOG_I("Setting Infra Band:0x%x Adhoc Band:0x%x Adchannel:%d Ad_second_channel :%d\n", set_infra, set_adhoc,
               static_cast<int>(set_channel), static_cast<int>(set_sec_channel));
    cstatus = pavo_set_band_cfg(ppriv, set_infra, set_adhoc, set_channel, set_sec_channel);

    // There is one retry, and only after INVAL or FAILURE. It uses the computed fallback channel
    // and puts the core's current bands back in place of any intersection that came out empty.
    if (cstatus == CORA_STATUS_INVAL || cstatus == CORA_STATUS_FAILURE) {
        set_channel = selected.adhoc_channel;
        if (infra == 0) set_infra = current_infra;
        if (adhoc == 0) set_adhoc = current_adhoc;
        set_sec_channel = pavo_adhoc_secondary_channel(preg, set_adhoc);
        PAVO_LOG_I("Setting Infra Band:0x%x Adhoc Band:0x%x Adchannel:%d Ad_second_channel :%d\n", set_infra,
                   set_adhoc, static_cast<int>(set_channel), static_cast<int>(set_sec_channel));
        cstatus = pavo_set_band_cfg(ppriv, set_infra, set_adhoc, set_channel, set_sec_channel);
    }
    // Pending from either try counts as applied.
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("pavo_set_band_cfg. Failed  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_set_reg_bands(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // Manufacturing mode leaves the band configuration alone and reports success.
    if (ppavo->reg.mfg_mode != 0) return CORA_STATUS_SUCCESS;
    // Band settings are applied through interface 0 only. Without it, the step fails.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    const cora_status cstatus = pavo_set_reg_band_param(ppriv, &ppavo->reg);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_set_reg_band_param failed! [status= %s].\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// A request that pends has been queued to the core and counts as applied: nothing waits for these completions,
// and every later setting must still be sent.
cora_status pavo_set_dot11n_reg_parms(pavo_priv* ppriv, const pavo_reg_params* preg) {
    if (ppriv == nullptr || preg == nullptr) {
        PAVO_ASSERT(ppriv && preg);
        return CORA_STATUS_INVAL;
    }
    const bool use_2_4 = preg->auto_use_40mhz_2_4ghz != 0;
    const bool use_5 = preg->auto_use_40mhz_5ghz != 0;
    // Both or neither of the 40 MHz keywords selects both bands, and exactly one selects its own
    // band.
    ULONG band_select = PAVO_BAND_SELECT_BOTH;
    if (use_5 && !use_2_4) band_select = PAVO_BAND_SELECT_A;
    if (use_2_4 && !use_5) band_select = PAVO_BAND_SELECT_BG;
    PAVO_LOG_I("Setting use 40mhz Band : %d           [BAND_SELECT_BOTH:%d  BAND_SELECT_A:%d BAND_SELECT_BG:%d]",
               static_cast<int>(band_select), static_cast<int>(PAVO_BAND_SELECT_BOTH),
               static_cast<int>(PAVO_BAND_SELECT_A), static_cast<int>(PAVO_BAND_SELECT_BG));

    ULONG tx_cfg = 0;
    ULONG ht_usr_cfg = 0;
    // Each registry keyword ORs its own fixed bits into tx_cfg and ht_usr_cfg. The values are
    // passed to the core as built.
    if (use_2_4 || use_5) {
        tx_cfg = 0x2;
        ht_usr_cfg = 0x20000;
        PAVO_LOG_I("Setting use 40mhz config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
    }
    if (preg->guard_interval == 1) {
        tx_cfg |= 0x60;
        ht_usr_cfg |= 0x1800000;
        PAVO_LOG_I("Setting short guard_interval config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
    } else {
        PAVO_LOG_I("Setting long guard_interval config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
    }
    if (preg->enable_gf == 1) {
        ht_usr_cfg |= 0x20000000;
        tx_cfg |= 0x10;
        PAVO_LOG_I("Setting enable_gf config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
    }
    ULONG tx_buf_size = 0;
    // Aggregation modes 1 and 3 add the same ht_usr_cfg bit. Mode 2 adds none and instead asks for
    // a 4096-byte transmit buffer below. Mode 0 adds nothing.
    switch (preg->dot11n_agg_mode) {
        case 1:
            ht_usr_cfg |= 0x10000000;
            PAVO_LOG_I("Setting AMPDU config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
            break;
        case 2:
            tx_buf_size = 4096;
            PAVO_LOG_I("Setting AMSDU 4K config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
            break;
        case 3:
            ht_usr_cfg |= 0x10000000;
            PAVO_LOG_I("Auto Mode: Setting AMPDU config, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
            break;
        default:
            break;
    }

    cora_status cstatus = CORA_STATUS_SUCCESS;
    // For every mode except 1, the current priority tables are read, every entry of the first is
    // set to 0xFF, and the second is written back as it was read.
    if (preg->dot11n_agg_mode != 1) {
        UCHAR ampdu[PAVO_AGGR_PRIO_TABLE_ENTRIES] = {};
        UCHAR amsdu[PAVO_AGGR_PRIO_TABLE_ENTRIES] = {};
        cstatus = pavo_get_aggr_prio_table(ppriv, ampdu, sizeof(ampdu), amsdu, sizeof(amsdu));
        // The table read must succeed outright. A pending read ends the method here, unlike the
        // sets that follow.
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_I("Failed to get 11n prority table...\n");
            return cstatus;
        }
        for (UCHAR& entry : ampdu) entry = 0xFF;
        cstatus = pavo_set_aggr_prio_table(ppriv, ampdu, sizeof(ampdu), amsdu, sizeof(amsdu));
        if (!pavo_cora_ok(cstatus)) {
            PAVO_LOG_I("Failed to set 11n prority table...\n");
            return cstatus;
        }
    }

    // 0x4000000 is always ORed into the user configuration sent, whatever the keywords.
    cstatus = pavo_set_htcap_cfg(ppriv, ht_usr_cfg | 0x4000000, band_select);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_I("Setting 11n user config failed, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
        return cstatus;
    }

    // Only stream settings 0 and 1 send a stream configuration, 0x11 and 0x22 respectively. The
    // default of 2 sends none.
    ULONG htstream_cfg = 0;
    if (preg->ht_tx_rx_stream == 0) htstream_cfg = 0x11;
    if (preg->ht_tx_rx_stream == 1) htstream_cfg = 0x22;
    if (htstream_cfg != 0) {
        cstatus = pavo_set_stream_cfg(ppriv, htstream_cfg);
        if (!pavo_cora_ok(cstatus)) {
            PAVO_LOG_I("Setting 11n stream config failed, htstream_cfg: 0x%X\n", htstream_cfg);
            return cstatus;
        }
    }

    // Only aggregation mode 2 set a buffer size, so only that mode sends one.
    if (tx_buf_size != 0) {
        cstatus = pavo_set_max_tx_buf_size(ppriv, tx_buf_size);
        if (!pavo_cora_ok(cstatus)) {
            PAVO_LOG_I("Setting 11n tx buff failed, tx_buf_size: %d\n", static_cast<int>(tx_buf_size));
            return cstatus;
        }
    }

    // The transmit configuration goes last, with the same band selection as the HT capabilities.
    cstatus = pavo_set_11n_tx_cfg(ppriv, tx_cfg, band_select);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_I("Setting 11n tx user config failed, usr_tx_config: 0x%X\n", tx_cfg);
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

// Every step treats a pending request as applied and goes on, so every keyword reaches the core.
cora_status pavo_set_reg_params(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // As for the bands, manufacturing mode skips every setting and reports success.
    if (ppavo->reg.mfg_mode != 0) return CORA_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    const pavo_reg_params& reg = ppavo->reg;

    PAVO_LOG_I("[Radio] Setting RADIO STATE to: %s (from Registry setting)\n", reg.radio_enabled ? "ON" : "OFF");
    // The radio state is set first, and a refusal stops the remaining settings.
    cora_status cstatus = pavo_set_radio_state(ppriv, reg.radio_enabled);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("pavo_set_radio_state() failed! [status= %s].\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    cstatus = pavo_set_dot11n_reg_parms(ppriv, &reg);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("pavo_set_dot11n_reg_parms failed! [status= %s].\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    cstatus = pavo_set_11d_enable(ppriv, reg.enable_dot11d);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("Setting 11d mode failed, enable_dot11d: %d [status= %s]\n", reg.enable_dot11d,
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }

    // The registry timeout fills the middle two of the four slots, and both ends stay zero.
    const ULONG inactivity[4] = {0, reg.inactivity_timeout, reg.inactivity_timeout, 0};
    cstatus = pavo_set_inactivity_timeout(ppriv, inactivity);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("Setting inact timeout failed, inact_timeout: %d [status= %s]\n", reg.inactivity_timeout,
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }

    pavo_ps_cfg ps_cfg = {};
    // The power configuration is read, three fields are changed and it is written back, so every
    // other field keeps the value the core reported. The read must succeed outright; a pending
    // read ends the method.
    cstatus = pavo_get_ps_cfg(ppriv, &ps_cfg);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get power configuration, pavo_get_ps_cfg()\n");
        return cstatus;
    }
    // The multiple-DTIM value 65534 and the ad hoc awake period 4 are fixed. Only the listen
    // interval comes from the registry.
    ps_cfg.multiple_dtim = 65534;
    ps_cfg.listen_interval = reg.local_listen_interval;
    ps_cfg.adhoc_awake_period = 4;
    cstatus = pavo_set_ps_cfg(ppriv, &ps_cfg);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("Setting power configuration failed,status = %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    cstatus = pavo_set_atim_window(ppriv, reg.atim_window);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("Setting atim window size failed, atim window: %d [status= %s]\n", reg.atim_window,
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("Setting atim window Success, atim window: %d\n", reg.atim_window);
    return CORA_STATUS_SUCCESS;
}

// --- Adapter life cycle ----------------------------------------------------------------------------------------------

namespace {

// The event on which the MAC address configuration waits for its set request.
NDIS_EVENT pavo_mac_address_event;

// Any state other than OPERATIONAL prints as INIT.
const char* pavo_op_state_name(UCHAR state) { return state == PAVO_OP_STATE_OPERATIONAL ? "OPERATIONAL" : "INIT"; }

// Operational-state machine: connect leads to OPERATIONAL, every other event to INIT.
constexpr UCHAR PAVO_OP_EVENT_CONNECT = 0;
constexpr UCHAR PAVO_OP_EVENT_DISCONNECT = 1;
constexpr UCHAR PAVO_OP_EVENT_RESET = 2;
constexpr ULONG PAVO_OP_STATE_COUNT = 2;
// The matrix below has one row per state and event pair, 2 × 4 = 8 rows, and ends with
// PAVO_FSM_ACTION_END.
constexpr ULONG PAVO_OP_EVENT_COUNT = 4;
constexpr pavo_fsm_action_entry PAVO_OP_STATE_MATRIX[] = {
    {0, 0, 1, nullptr, nullptr}, {0, 1, 0, nullptr, nullptr}, {0, 2, 0, nullptr, nullptr},
    {0, 3, 0, nullptr, nullptr}, {1, 0, 1, nullptr, nullptr}, {1, 1, 0, nullptr, nullptr},
    {1, 2, 0, nullptr, nullptr}, {1, 3, 0, nullptr, nullptr}, PAVO_FSM_ACTION_END,
};

// On failure the out pointer is set to null, so a caller never acts on a stale context.
cora_status pavo_get_adapter_context(pavo_adapter* ppavo, pavo_adapter_context** ppcontext) {
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_ADAPTER, &pcontext);
    *ppcontext = cstatus == CORA_STATUS_SUCCESS ? static_cast<pavo_adapter_context*>(pcontext) : nullptr;
    return cstatus;
}

// A failing close step is reported and the close goes on.
void pavo_close_step(cora_status cstatus, const char* what) {
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot close %s [status= %s]\n", what, pavo_cora_status_name(cstatus));
    }
}

// Releases an adapter whose open stopped before the adapter context and its machine stood (no close can run).
void pavo_adapter_release_object(pavo_adapter* ppavo) {
    pavo_adapter_context* pcontext = nullptr;
    // Only a context the adapter slot yields is cleared and freed. If the slot never got one, only
    // the adapter itself is released.
    if (pavo_get_adapter_context(ppavo, &pcontext) == CORA_STATUS_SUCCESS) {
        pavo_set_module_handle(ppavo, PAVO_MODULE_ID_ADAPTER, PAVO_MODULE_HANDLE_EMPTY);
        pavo_free_memory(pcontext);
    }
    // The global pointer is cleared only while it still names this adapter, before the adapter's
    // memory goes.
    if (pavo_global_adapter == ppavo) pavo_global_adapter = nullptr;
    pavo_free_memory(ppavo);
}

// The object itself: empty module slots, the adapter context in slot 8, its operational-state machine.
cora_status pavo_adapter_open_object(pavo_adapter* ppavo) {
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // Every module slot starts out empty, so a lookup of a module that has not opened finds
    // nothing. The first slot that cannot be cleared ends the open.
    for (ULONG id = 0; id < PAVO_MODULE_ID_MAX && cstatus == CORA_STATUS_SUCCESS; ++id) {
        cstatus = pavo_set_module_handle(ppavo, id, PAVO_MODULE_HANDLE_EMPTY);
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to clear all the module handles at init time [status= %s].\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_adapter_context* pcontext = nullptr;
    cstatus = pavo_alloc_memory(sizeof(pavo_adapter_context), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the Adapter context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The reset lock is initialised before the context is published in its slot, so any lookup
    // that finds the context finds the lock usable.
    KeInitializeSpinLock(&pcontext->reset_lock.lock);
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_ADAPTER, pcontext);
    // If publishing fails, the context is freed here, because release_object looks it up through
    // the slot and would not find it.
    if (cstatus != CORA_STATUS_SUCCESS) {
        pavo_free_memory(pcontext);
        PAVO_LOG_E("Cannot set module handle for the Adapter context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_open_op_state_fsm(ppavo, pcontext);
    // If the state machine fails, the context stays in its slot, and the caller's release_object
    // frees it.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open operational state FSM.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// One open step of the adapter: the operation, and the error line (followed by the status) when it fails.
struct pavo_open_step {
    cora_status (*run)(pavo_adapter* ppavo);
    const char* failure;
};

// The roles, the USB transport, the main module and the core come first; the registry settings need the core.
constexpr pavo_open_step PAVO_OPEN_MODULES[] = {
    {pavo_power_open, "cannot open Power module"},
    {pavo_connect_open, "cannot open Connect module"},
    {pavo_ap_open, "cannot open AP module"},
    {pavo_wfd_open, "cannot open WFD module"},
    {pavo_hid::open, "cannot open HID"},
    {pavo_main_open, "cannot open PAVO main module"},
    {pavo_init_cmdtimeout_work_item, "failed pavo_init_cmdtimeout_work_item."},
    {pavo_add_card, "Cannot add interface (pavo_add_card() failed)."},
    {pavo_set_reg_bands, "pavo_set_reg_bands failed."},
    {pavo_mib_open, "cannot open MIB module"},
    {pavo_set_reg_params, "pavo_set_reg_params failed."},
};

// The data path, then what NDIS is told of the adapter.
constexpr pavo_open_step PAVO_OPEN_DATA_PATH[] = {
    {pavo_packet_open, "cannot open Packet module"},
    {pavo_tx_open, "cannot open Tx module"},
    {pavo_rx_open, "cannot open Rx module"},
    {pavo_set_ndis_attributes, "Cannot set NDIS attributes."},
};

// The packet module has nothing to start.
constexpr pavo_open_step PAVO_START_MODULES[] = {
    {pavo_mib_start_defaults, "cannot start MIB module"},
    {pavo_connect_start, "cannot start Connect module"},
    {pavo_wfd_start, "cannot start WFD module"},
};

// Runs the steps in array order and stops at the first non-success, logging the step's text with
// the status. Here PENDING counts as failure, and steps already run are left for close to undo.
template <ULONG N>
cora_status pavo_run_open_steps(pavo_adapter* ppavo, const pavo_open_step (&steps)[N]) {
    for (const pavo_open_step& step : steps) {
        const cora_status cstatus = step.run(ppavo);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("%s [status= %s]\n", step.failure, pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    return CORA_STATUS_SUCCESS;
}

// Everything after the object: registration, registry, the modules in their order, attributes, starts.
cora_status pavo_adapter_open_modules(pavo_adapter* ppavo) {
    cora_status cstatus = pavo_ndis_set_registration_attributes(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("cannot register the adapter with NDIS [status= %s]\n", pavo_cora_status_name(cstatus));
        // A registration or registry failure is returned as plain FAILURE, not as the original
        // status.
        return CORA_STATUS_FAILURE;
    }
    cstatus = pavo_read_registry_table(ppavo, pavo_reg_table, PAVO_REG_TABLE_ROWS);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("cannot parse the registry parms [status= %s]\n", pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    // The low-water level is capped at the buffer count. For example, 128 buffers and a level of
    // 200 give 128.
    if (ppavo->reg.rx_low_water_level > ppavo->reg.num_rx_buffer) {
        ppavo->reg.rx_low_water_level = ppavo->reg.num_rx_buffer;
    }
    // The debug mask and tracing take their registry values before any module opens, so all later
    // logging follows them.
    pavo_debug_mask = ppavo->reg.debug_mask;
    pavo_tracing_enabled = ppavo->reg.enable_tracing;

    cstatus = pavo_run_open_steps(ppavo, PAVO_OPEN_MODULES);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // MAC configuration runs after the module steps and before the data path, because it needs
    // interface 0 from pavo_get_priv.
    cstatus = pavo_config_mac_address(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to configure MAC addres.s CORA cstatus= %s [0x%8X]\n", pavo_cora_status_name(cstatus),
                   static_cast<unsigned>(cstatus));
        return cstatus;
    }
    cstatus = pavo_run_open_steps(ppavo, PAVO_OPEN_DATA_PATH);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;

    // A missing work item only draws a warning. The open goes on, and close frees the item only if
    // it exists.
    KeInitializeSpinLock(&ppavo->registry_lock);
    ppavo->registry_work_item = NdisAllocateIoWorkItem(ppavo->ndis_adapter_handle);
    if (ppavo->registry_work_item == nullptr) {
        PAVO_LOG_W("Unable to allocate Work Item for writing registry parameters.");
    }

    cstatus = pavo_run_open_steps(ppavo, PAVO_START_MODULES);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // A fully opened adapter starts out paused.
    pavo_set_run_state(ppavo, PAVO_RUN_STATE_PAUSED);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_adapter_open(NDIS_HANDLE ndis_adapter_handle, NDIS_HANDLE ndis_driver_context,
                              pavo_adapter** pppavo) {
    if (pppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "pppavo");
        return CORA_STATUS_INVAL;
    }
    *pppavo = nullptr;

    pavo_adapter* ppavo = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(pavo_adapter), &ppavo, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to allocate memory for the adapter instance [status= %s].\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The adapter is published globally right after allocation. Each failure path below clears the
    // pointer again, through release_object or close.
    pavo_global_adapter = ppavo;
    KeInitializeSpinLock(&ppavo->tx_lock.lock);
    KeInitializeSpinLock(&ppavo->pending_oid_lock.lock);

    cstatus = pavo_adapter_open_object(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        // Before the context and its state machine exist, close cannot run, so only the object is
        // released.
        pavo_adapter_release_object(ppavo);
        PAVO_LOG_I("Initialization module [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    ppavo->ndis_adapter_handle = ndis_adapter_handle;
    ppavo->ndis_driver_context = ndis_driver_context;
    ppavo->power_transition = 0;
    // Not a boot loader until the USB transport says so: an earlier failure is a failure of the open.
    ppavo->fw_dnld_required = 0;
    ppavo->fw_dnld_done = 0;

    cstatus = pavo_adapter_open_modules(ppavo);
    // *pppavo is set only when every open step succeeded.
    if (cstatus == CORA_STATUS_SUCCESS) *pppavo = ppavo;

    // The boot-loader outcome: the USB transport found a boot loader and the firmware went down to it. NDIS gets
    // the 802.3 attributes, and the adapter waits for the device to come back with its firmware.
    if (ppavo->fw_dnld_required != 0 && ppavo->fw_dnld_done != 0) {
        cstatus = pavo_ndis_set_raw_device_general_attributes(ppavo);
        if (cstatus == CORA_STATUS_SUCCESS) {
            *pppavo = ppavo;
            PAVO_LOG_I("USB firmware is downloaded on RAW device.  [status= %s]\n", pavo_cora_status_name(cstatus));
        } else {
            PAVO_LOG_E("Cannot set NDIS attributes. [status= %s]\n", pavo_cora_status_name(cstatus));
        }
    }
    // Any failure that the boot-loader branch did not turn into success closes the adapter fully
    // and leaves the caller with null. For example, module steps that failed after the firmware
    // download still end in success once the raw attributes are set.
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pppavo = nullptr;
        pavo_adapter_close(ppavo);
    }
    PAVO_LOG_I("Initialization module [status= %s]\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

cora_status pavo_adapter_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_context* pcontext = nullptr;
    // Without the adapter context nothing is stopped or freed, and the lookup status is returned.
    cora_status cstatus = pavo_get_adapter_context(ppavo, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Adapter context handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }

    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv != nullptr) {
        // close_event is reset before each request, so an earlier signal cannot satisfy the wait
        // that follows.
        NdisResetEvent(&ppavo->close_event);
        // Bounded: a command the firmware never answers, and nothing drops, stays pending in the core until its
        // shut-down below completes it, while the adapter its completion signals still exists.
        if (pavo_set_deep_sleep(ppriv, 0, 0, pavo_deep_sleep_off_complete, ppavo) == CORA_STATUS_PENDING &&
            !NdisWaitEvent(&ppavo->close_event, PAVO_CLOSE_CMD_WAIT_MS)) {
            PAVO_LOG_E("No answer to deep sleep off: closing on\n");
        }
    }

    // The modules stop between deep sleep off and the firmware shut-down, so the shut-down is sent
    // with their ports already flushed and freed.
    pavo_adapter_stop_modules(ppavo);

    if (ppriv != nullptr) {
        NdisResetEvent(&ppavo->close_event);
        if (pavo_shutdown_firmware(ppriv, pavo_shutdown_request_complete, ppavo) == CORA_STATUS_PENDING &&
            !NdisWaitEvent(&ppavo->close_event, PAVO_CLOSE_CMD_WAIT_MS)) {
            PAVO_LOG_E("No answer to the firmware shut-down: closing on\n");
        }
    }

    // The core is shut down, and the USB transport closed, before the data-path modules go: the core hands back
    // every transmit packet and receive buffer it still holds, and every transfer in flight completes, while the
    // packet, transmit and receive modules still exist to take them.
    pavo_stop_radio_state_writer(ppavo);
    pavo_ndis_deinit_cmdtimeout_work_item(ppavo);
    const cora_status shutdown_cstatus = pavo_shutdown_cora(ppavo);
    // A core that was never initialised is not reported as a failure.
    if (shutdown_cstatus != CORA_STATUS_SUCCESS && shutdown_cstatus != CORA_STATUS_NOT_INITIALIZED) {
        pavo_close_step(shutdown_cstatus, "the core");
    }
    pavo_close_step(pavo_hid::close(ppavo), "HID");
    // No answer can come now: the core's pending requests complete while the modules whose records their answers
    // are written into still exist.
    if (ppavo->pcora != nullptr) cora_cancel_cmds(static_cast<cora_adapter*>(ppavo->pcora));
    // A send call NDIS made while the adapter paused may still be on its way out of the driver.
    pavo_wait_data_path_idle(ppavo);
    // The data-path modules close in the reverse of their open order (packet, transmit, receive),
    // then the roles, the MIB and the main module.
    pavo_rx_close(ppavo);
    pavo_tx_close(ppavo);
    pavo_packet_close(ppavo);
    pavo_ap_close(ppavo);
    pavo_wfd_close(ppavo);
    pavo_connect_close(ppavo);
    pavo_power_close(ppavo);
    pavo_mib_close(ppavo);
    pavo_close_step(pavo_main_close(ppavo), "PAVO main module");
    pavo_remove_card(ppavo);
    // The operational-state machine closes only after every module that could raise an adapter
    // event is gone.
    pavo_close_step(pavo_fsm_close(&pcontext->op_state_fsm), "operational state FSM");
    if (ppavo->registry_work_item != nullptr) {
        pavo_stop_radio_state_writer(ppavo);  // also on a failed open, which never reached the step above
        NdisFreeIoWorkItem(ppavo->registry_work_item);
        ppavo->registry_work_item = nullptr;
    }
    pavo_close_firmware_file(ppavo);
    // Timers the core freed in its main process are released at PASSIVE; none may outlive the adapter.
    pavo_timer_wait_deferred_frees();

    // The slot is cleared before the context is freed, so no later lookup finds freed memory.
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_ADAPTER, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set Adapter module handle to INVALID at close time.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    const cora_status free_cstatus = pavo_free_memory(pcontext);
    if (free_cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot free Adapter context memory.  Returning status= %s\n", pavo_cora_status_name(free_cstatus));
        // The first failure is the one returned. A failure to free the context replaces the status
        // only when clearing the slot succeeded.
        if (cstatus == CORA_STATUS_SUCCESS) cstatus = free_cstatus;
    }
    if (pavo_global_adapter == ppavo) pavo_global_adapter = nullptr;
    pavo_free_memory(ppavo);
    return cstatus;
}

// Runs at PASSIVE. A create or delete still queued runs first, so the ports read afterwards are the ones it left
// and each port is activated and freed once.
void pavo_adapter_wait_port_work(pavo_adapter* ppavo) {
    for (pavo_priv* ppriv : ppavo->priv)
        if (ppriv != nullptr) pavo_wait_port_work(ppriv);
}

cora_status pavo_adapter_stop_modules(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_wait_port_work(ppavo);
    NDIS_PORT_NUMBER station_port = 0;
    if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &station_port) == CORA_STATUS_SUCCESS) {
        pavo_rx_flush_port(ppavo, station_port);
        pavo_tx_flush_port(ppavo, station_port);
    }
    // The interface rows come from the driver mode, and with none only the station port above is
    // flushed. Port-0 interfaces are skipped here.
    const ULONG rows = ppavo->drv_mode_row != nullptr ? ppavo->drv_mode_row->num_interfaces : 0;
    for (ULONG i = 0; i < rows; ++i) {
        const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, i);
        if (ppriv == nullptr || pavo_port_of(ppriv) == 0) continue;
        pavo_tx_flush_port(ppavo, pavo_port_of(ppriv));
        pavo_rx_flush_port(ppavo, pavo_port_of(ppriv));
    }
    // The packet, transmit and receive modules have nothing to stop.
    pavo_connect_stop(ppavo);
    pavo_ap_stop(ppavo);
    pavo_wfd_stop_all_go(ppavo);
    // Each interface's NDIS port and work item are released, and the interface objects themselves
    // stay.
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv == nullptr) continue;
        if (pavo_port_of(ppriv) != 0) pavo_ndis_free_port(ppavo, pavo_port_of(ppriv));
        if (ppriv->io_work_item != nullptr) {
            NdisFreeIoWorkItem(ppriv->io_work_item);
            ppriv->io_work_item = nullptr;
        }
    }
    return CORA_STATUS_SUCCESS;
}

void pavo_wait_data_path_idle(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return;
    // Read interlocked: each call's decrement is its last act, so what it touched is ordered before the caller's
    // next step (a flush, or freeing the modules).
    while (InterlockedCompareExchange(&ppavo->send_calls, 0, 0) != 0) NdisMSleep(50);
    while (InterlockedCompareExchange(&ppavo->return_calls, 0, 0) != 0) NdisMSleep(50);
    // Once the entry counters have drained, the transmit path, the receive path and the main
    // process are each waited on, in that order.
    pavo_tx_wait_idle(ppavo);
    pavo_rx_wait_idle(ppavo);
    pavo_main_wait_idle(ppavo);
}

// Synchronous: the queues are flushed before it returns.
cora_status pavo_pause(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_FAILURE;
    // A second pause changes nothing and succeeds at once.
    if (pavo_run_state(ppavo) == PAVO_RUN_STATE_PAUSED) {
        PAVO_LOG_I("Request to PAUSE miniport when already paused.  Returning cstatus= %s.\n",
                   pavo_cora_status_name(CORA_STATUS_SUCCESS));
        return CORA_STATUS_SUCCESS;
    }
    // NDIS does not let a pause fail. An adapter without interfaces (a boot loader that took its firmware) has no
    // packets in the core: it pauses without asking the core.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) PAVO_LOG_I("pause_handler: No priv pointer for BSS_INDEX %d \n", 0);
    // The send handler checks the state and queues under tx_lock, the receive path under the receive lock: once
    // the state is set under both, nothing new is queued; what is on its way is waited for below.
    pavo_spin_lock(&ppavo->tx_lock);
    pavo_set_run_state(ppavo, PAVO_RUN_STATE_PAUSING);
    pavo_spin_unlock(&ppavo->tx_lock);
    pavo_rx_set_run_state(ppavo, PAVO_RUN_STATE_PAUSING);
    // A send call, dispatch, indication or main-process pass under way may still be handing frames up or taking
    // them off the queues flushed below.
    pavo_wait_data_path_idle(ppavo);
    if (ppriv != nullptr) pavo_flush_pending_packets(ppriv);
    NDIS_PORT_NUMBER port = 0;
    if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &port) == CORA_STATUS_SUCCESS) {
        pavo_tx_flush_port(ppavo, port);
        pavo_rx_flush_port(ppavo, port);
    }
    // The AP port is flushed only when it resolves to a port other than 0.
    if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_UAP, &port) == CORA_STATUS_SUCCESS && port != 0) {
        pavo_tx_flush_port(ppavo, port);
        pavo_rx_flush_port(ppavo, port);
    }
    pavo_wfd_flush_tx_ports(ppavo);
    pavo_wfd_flush_rx_ports(ppavo);
    // PAUSED is set only after all the flushes, so the state never says paused while frames are
    // still queued.
    pavo_set_run_state(ppavo, PAVO_RUN_STATE_PAUSED);
    return CORA_STATUS_SUCCESS;
}

// The receivers of each notification type run in table order; only the power module's answer is passed on.
cora_status pavo_adapter_notify(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    if (ppavo == nullptr || pevent == nullptr) {
        PAVO_ASSERT(ppavo && pevent);
        return CORA_STATUS_INVAL;
    }
    switch (pevent->type) {
        case PAVO_ADAPTER_EVENT_CONNECT:
        case PAVO_ADAPTER_EVENT_DISCONNECT:
            // Connect and disconnect drive the operational-state machine before the receive path
            // and WFD hear of them.
            pavo_adapter::event(ppavo, pevent);
            pavo_rx_on_notification(ppavo, pevent);
            pavo_wfd_on_notification(ppavo, pevent);
            return CORA_STATUS_SUCCESS;
        case PAVO_ADAPTER_EVENT_RESET:
            pavo_adapter::event(ppavo, pevent);
            pavo_wfd_on_notification(ppavo, pevent);
            pavo_connect_adapter_event(ppavo, pevent);
            return CORA_STATUS_SUCCESS;
        case PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED:
        case PAVO_ADAPTER_EVENT_PEER_ADDRESS:
        case PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS:
            pavo_rx_on_notification(ppavo, pevent);
            return CORA_STATUS_SUCCESS;
        case PAVO_ADAPTER_EVENT_CONNECT_MODULE:
            pavo_connect_adapter_event(ppavo, pevent);
            return CORA_STATUS_SUCCESS;
        case PAVO_ADAPTER_EVENT_DEVICE_POWER: {
            const cora_status cstatus = pavo_power_set_device_power(ppavo, pevent);
            // The connect module hears of a power change only on a return to D0, and only after
            // the power module has acted.
            if (pevent->value.device_power == NdisDeviceStateD0) pavo_connect_adapter_event(ppavo, pevent);
            return cstatus;
        }
        default:
            // Any other notification type is refused with NOSUPPORT.
            return CORA_STATUS_NOSUPPORT;
    }
}

// --- Operational state -----------------------------------------------------------------------------------------------

cora_status pavo_open_op_state_fsm(pavo_adapter* ppavo, pavo_adapter_context* pcontext) {
    if (ppavo == nullptr || pcontext == nullptr) {
        PAVO_ASSERT(ppavo && pcontext);
        return CORA_STATUS_INVAL;
    }
    // The machine has two states and four events, and uses the fixed matrix above with no entry or
    // exit action table.
    const cora_status cstatus =
        pavo_fsm_open(ppavo, &pcontext->op_state_fsm, pcontext, PAVO_OP_STATE_COUNT, PAVO_OP_EVENT_COUNT,
                      PAVO_OP_STATE_MATRIX, nullptr, PAVO_FSM_END);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open Adapter Operational State FSM.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_adapter::event(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    if (ppavo == nullptr || pevent == nullptr) {
        PAVO_ASSERT(ppavo && pevent);
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_context* pcontext = nullptr;
    const cora_status cstatus = pavo_get_adapter_context(ppavo, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Adapter module context.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    UCHAR op_event = 0;
    const char* name = nullptr;
    switch (pevent->type) {
        case PAVO_ADAPTER_EVENT_CONNECT:
            op_event = PAVO_OP_EVENT_CONNECT;
            name = "CONNECT";
            break;
        case PAVO_ADAPTER_EVENT_DISCONNECT:
            op_event = PAVO_OP_EVENT_DISCONNECT;
            name = "DISCONNECT";
            break;
        case PAVO_ADAPTER_EVENT_RESET:
            op_event = PAVO_OP_EVENT_RESET;
            name = "RESET";
            break;
        default:
            // Only connect, disconnect and reset drive the machine. Other types return NOSUPPORT
            // without touching it.
            return CORA_STATUS_NOSUPPORT;
    }
    UCHAR new_state = PAVO_OP_STATE_INIT;
    pavo_fsm_event(&pcontext->op_state_fsm, op_event, CORA_STATUS_SUCCESS, nullptr, nullptr, &new_state);
    PAVO_LOG_M("****** %s event in pavo_adapter::event().  New OP state= %s \n", name, pavo_op_state_name(new_state));
    return CORA_STATUS_SUCCESS;
}

BOOLEAN pavo_adapter_is_operational(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return FALSE;
    pavo_adapter_context* pcontext = nullptr;
    const cora_status cstatus = pavo_get_adapter_context(ppavo, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Adapter module context.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return FALSE;
    }
    UCHAR state = PAVO_OP_STATE_INIT;
    // A failed state read counts as not operational.
    if (pavo_fsm_get_state(&pcontext->op_state_fsm, &state) != CORA_STATUS_SUCCESS) return FALSE;
    return state == PAVO_OP_STATE_OPERATIONAL ? TRUE : FALSE;
}

// --- Adapter-wide operations -----------------------------------------------------------------------------------------

cora_status pavo_set_radio_state(pavo_priv* ppriv, UCHAR on) {
    // Only 0 and 1 are accepted as radio states.
    if (ppriv == nullptr || on > 1) return CORA_STATUS_INVAL;
    PAVO_LOG_I("[Radio] Setting radio state with CORA to %s\n", on != 0 ? "ON" : "OFF");
    // The completion handler gets a null context, and a pending set is returned to the caller as
    // it is.
    const cora_status cstatus = pavo_set_radio(ppriv, on, toggle_radio_state_complete_handler, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Failure in setting new radio state in FW! cstatus= %s \n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

BOOLEAN pavo_is_broadcast_mac(const UCHAR* pmac) {
    // A null pointer is never treated as broadcast.
    return pmac != nullptr && cora_is_broadcast_mac(pmac) ? TRUE : FALSE;
}

// The registry may replace the permanent address with a unicast, locally administered one.
cora_status pavo_config_mac_address(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer for BSS_INDEX %d\n", 0);
        return CORA_STATUS_NOSUPPORT;
    }
    cora_status cstatus = pavo_get_mac_address(ppriv, ppavo->permanent_mac);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot retreive permanent address from CORA\n");
        return cstatus;
    }
    const UCHAR* perm = ppavo->permanent_mac;
    PAVO_LOG_I("Permanent MAC: %02x:%02x:%02x:%02x:%02x:%02x\n", perm[0], perm[1], perm[2], perm[3], perm[4], perm[5]);
    // The current address starts as the permanent one and changes only if the registry holds an
    // acceptable override.
    pavo_memcpy(ppavo->current_mac, ppavo->permanent_mac, PAVO_MAC_ADDRESS_LEN);

    NDIS_HANDLE config = nullptr;
    if (!pavo_ndis_open_configuration(ppavo, &config)) {
        PAVO_LOG_E("open_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
    PVOID pnetwork_address = nullptr;
    ULONG network_address_length = 0;
    NdisReadNetworkAddress(&nstatus, &pnetwork_address, &network_address_length, config);
    // A registry address is considered only when it is exactly PAVO_MAC_ADDRESS_LEN bytes long.
    if (nstatus == NDIS_STATUS_SUCCESS && pnetwork_address != nullptr &&
        network_address_length == PAVO_MAC_ADDRESS_LEN) {
        const auto* reg = static_cast<const UCHAR*>(pnetwork_address);
        PAVO_LOG_I("Registry MAC: %02x:%02x:%02x:%02x:%02x:%02x\n", reg[0], reg[1], reg[2], reg[3], reg[4], reg[5]);
        // Bit 0 of the first byte marks a group address and bit 1 local administration. For
        // example, an address starting 02 is taken, while one starting 00 or 03 is not.
        const bool group = (reg[0] & 0x01) != 0;
        const bool locally_administered = (reg[0] & 0x02) != 0;
        if (!pavo_is_broadcast_mac(reg) && !group && locally_administered) {
            PAVO_LOG_I("Configured MAC address is found in the Registry. Use it as current address\n");
            pavo_memcpy(ppavo->current_mac, reg, PAVO_MAC_ADDRESS_LEN);
        }
    }

    LONG differs = 0;
    pavo_memcmp(ppavo->current_mac, ppavo->permanent_mac, PAVO_MAC_ADDRESS_LEN, &differs);
    cstatus = CORA_STATUS_SUCCESS;
    // Only an address that differs from the permanent one is sent to the core.
    if (differs != 0) {
        NdisInitializeEvent(&pavo_mac_address_event);
        NdisResetEvent(&pavo_mac_address_event);
        cstatus = pavo_set_mac_address(ppriv, ppavo->current_mac, pavo_set_event_callback, &pavo_mac_address_event);
        if (cstatus == CORA_STATUS_PENDING) {
            // A timeout of 0 waits until the callback sets the event. A pending set then counts as
            // success without looking at the completion status.
            NdisWaitEvent(&pavo_mac_address_event, 0);
            cstatus = CORA_STATUS_SUCCESS;
        } else if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set configured MAC address with CORA.  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
        }
    }
    // The configuration is closed after the set, on success and failure alike.
    NdisCloseConfiguration(config);
    return cstatus;
}

// NDIS needs the general attributes before anything else: the first step that fails ends the set and is returned.
cora_status pavo_set_ndis_attributes(pavo_adapter* ppavo) {
    cora_status cstatus = pavo_ndis_set_general_attributes(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set NDIS general attributes. [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_ndis_set_native_80211_attributes(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set NDIS dot11 attributes. [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_ndis_set_hardware_assist_attributes(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        // A hardware-assist failure is returned too, since it is the last step.
        PAVO_LOG_E("Cannot set NDIS hardware assist attributes. [status= %s]\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_close_firmware_file(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // With no file open it returns FAILURE, which close ignores.
    if (ppavo->fw_file_handle == nullptr) return CORA_STATUS_FAILURE;
    // The file is unmapped only when an image was mapped from it.
    if (ppavo->fw_file_image != nullptr) NdisUnmapFile(ppavo->fw_file_handle);
    NdisCloseFile(ppavo->fw_file_handle);
    ppavo->fw_file_handle = nullptr;
    ppavo->fw_file_image = nullptr;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_set_event_callback(pavo_adapter* /*ppavo*/, ULONG /*bss_index*/, cora_status /*cstatus*/,
                                    PVOID /*presult*/, ULONG /*result_len*/, PVOID context) {
    // The completion status and the result are ignored; only the event passed as context is set.
    if (context != nullptr) NdisSetEvent(static_cast<NDIS_EVENT*>(context));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_deep_sleep_off_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                         PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("received set ds complete With status = %x\n", static_cast<unsigned>(cstatus));
    // The deep-sleep status is only logged. Any answer, success or not, releases close's wait.
    NdisSetEvent(&ppavo->close_event);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shutdown_request_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status /*cstatus*/,
                                           PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("Received shutdown API complete\n");
    NdisSetEvent(&ppavo->close_event);
    return CORA_STATUS_SUCCESS;
}

// --- 802.11 reset ----------------------------------------------------------------------------------------------------

namespace {

volatile LONG* pavo_reset_state_word(pavo_adapter_context* pcontext) {
    // Views the state field as a LONG so that it can be used with the interlocked and atomic calls
    // below.
    return reinterpret_cast<volatile LONG*>(&pcontext->reset_state);
}

// Runs at up to DISPATCH; takes reset_lock. The state is written interlocked under the lock, so that the send and
// receive paths read it without the lock and see a value it had at some moment, as a locked read would.
void pavo_reset_state_set(pavo_adapter_context* pcontext, ULONG state) {
    pavo_spin_lock(&pcontext->reset_lock);
    InterlockedExchange(pavo_reset_state_word(pcontext), static_cast<LONG>(state));
    pavo_spin_unlock(&pcontext->reset_lock);
}

ULONG pavo_reset_state_get(pavo_adapter_context* pcontext) {
    // A lock-free acquire load, for paths that must not take reset_lock.
    return static_cast<ULONG>(__atomic_load_n(pavo_reset_state_word(pcontext), __ATOMIC_ACQUIRE));
}

cora_status pavo_reset_context(pavo_adapter* ppavo, pavo_adapter_context** ppcontext) {
    const cora_status cstatus = pavo_get_adapter_context(ppavo, ppcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Adapter module context.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Step 1 (the chain starts in the main process): the port's role lets go of its peers. Only this step can end pending;
// its completion delivers event 1.
cora_status pavo_reset_disconnect(pavo_adapter* ppavo, const pavo_priv* ppriv, NDIS_PORT_NUMBER port) {
    // With no interface on the port there is nothing to disconnect, and the chain goes on.
    if (ppriv == nullptr) return CORA_STATUS_SUCCESS;
    switch (ppriv->bss_type) {
        case PAVO_BSS_TYPE_STA:
            return pavo_connect_disconnect(ppavo, port, nullptr, nullptr);
        case PAVO_BSS_TYPE_UAP:
            return pavo_ap_stop_bss(ppavo, nullptr, nullptr);
        case PAVO_BSS_TYPE_WFD:
            return pavo_wfd_stop_port(ppavo, port);
        default:
            return CORA_STATUS_SUCCESS;
    }
}

// Step 4: MIB defaults, the core's held packets and, for a station, its keys. Requests issued here are not waited
// for: the chain goes on when they are under way, so nothing can leave it waiting for an event no path delivers.
cora_status pavo_reset_mib_and_keys(pavo_adapter* ppavo, pavo_priv* ppriv, NDIS_PORT_NUMBER port) {
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer for BSS_INDEX %d.  Returning status= %s\n", 0,
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // MIB defaults come first, and the core's held packets are flushed only if that call succeeded
    // or pended.
    cora_status cstatus = pavo_mib_set_defaults(ppavo, port, ppavo->set_default_mib);
    if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) cstatus = pavo_flush_pending_packets(ppriv);
    // ok records whether every step so far succeeded or pended. The returned status is that of the
    // last step run.
    bool ok = cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING;
    if (ppriv->bss_type == PAVO_BSS_TYPE_STA) {
        PAVO_LOG_I("Clearing the default key table\n");
        cstatus = pavo_connect_clear_default_keys(ppavo, port, TRUE);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Failed to clear default key table Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            ok = false;
        }
        // The receive path is told to clear its peer address through the normal notification
        // route.
        pavo_adapter_event event{};
        event.type = PAVO_ADAPTER_EVENT_PEER_ADDRESS;
        event.ndis_port = port;
        event.value.peer.clear = 1;
        pavo_adapter_notify(ppavo, &event);
        cstatus = pavo_connect_set_key_state(ppavo, port, 0);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Cannot reset security key status.  Returning status= %s\n", pavo_cora_status_name(cstatus));
            ok = false;
        }
    }
    // The PMKID candidates are cleared only when every step went through.
    if (ok) pavo_zero_memory(ppavo->last_pmkid_candidates, sizeof(ppavo->last_pmkid_candidates));
    return cstatus;
}

}  // namespace

// Runs at up to DISPATCH_LEVEL (the send path asks under tx_lock).
BOOLEAN pavo_reset_in_progress(pavo_adapter* ppavo) {
    pavo_adapter_context* pcontext = nullptr;
    if (ppavo == nullptr || pavo_get_adapter_context(ppavo, &pcontext) != CORA_STATUS_SUCCESS) return FALSE;
    // Read without the lock: any state other than idle counts as a reset in progress.
    return pavo_reset_state_get(pcontext) != PAVO_RESET_STATE_IDLE ? TRUE : FALSE;
}

// Runs at up to DISPATCH_LEVEL.
BOOLEAN pavo_reset_pending_disconnect(pavo_adapter* ppavo) {
    pavo_adapter_context* pcontext = nullptr;
    if (ppavo == nullptr || pavo_get_adapter_context(ppavo, &pcontext) != CORA_STATUS_SUCCESS) return FALSE;
    // True only during the disconnect step, the one step that can be left pending.
    return pavo_reset_state_get(pcontext) == PAVO_RESET_STATE_DISCONNECTING ? TRUE : FALSE;
}

namespace {

// Runs in the main process: the chain's first step disconnects the port's role, whose records the role's
// completions and events change there, and a step's answer then never overtakes the chain that asked for it.
cora_status reset_chain_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID /*context*/) {
    // Passes event 0. pavo_dot11_reset_fsm_event takes it only when it equals the current state
    // and no chain is running.
    return pavo_dot11_reset_fsm_event(ppavo, 0, port);
}

}  // namespace

// Runs at PASSIVE (the chain starts in the main process and the caller waits for its first answer); for the waiting
// types 3 and 5 it then waits for the chain's end. The wait has an end: a disconnect whose answer never comes gives
// the reset up (its state back to idle, so a late answer is ignored) instead of holding the caller for good.
cora_status pavo_dot11_reset(pavo_adapter* ppavo, ULONG kind, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_context* pcontext = nullptr;
    cora_status cstatus = pavo_reset_context(ppavo, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    PAVO_LOG_I("pavo_dot11_reset ndis_port: %d\n", static_cast<int>(port));
    // The reset event is cleared and the state set to idle before the chain is queued, so a signal
    // or state left from an earlier reset cannot be taken for this one.
    NdisResetEvent(&ppavo->reset_event);
    pavo_reset_state_set(pcontext, PAVO_RESET_STATE_IDLE);
    cstatus = pavo_main_call(ppavo, reset_chain_in_main_process, port, nullptr);
    // Anything other than PENDING from the main-process call is returned at once, without waiting.
    if (cstatus != CORA_STATUS_PENDING) return cstatus;
    PAVO_LOG_I("pavo_dot11_reset_fsm  returned pending \n");
    // Other kinds get PENDING back at once. The chain then finishes in the main process with
    // nobody waiting, and its completion still sets reset_event.
    if (kind != 3 && kind != PAVO_DOT11_RESET_WAIT) return cstatus;
    const BOOLEAN signalled = NdisWaitEvent(&ppavo->reset_event, PAVO_DOT11_RESET_WAIT_MS);
    // The chain ends inside a main-process pass; the caller goes on only once that pass is over.
    pavo_main_wait_idle(ppavo);
    if (!signalled) {
        PAVO_LOG_E("reset fsm timed out in state %d\n", static_cast<int>(pavo_reset_state_get(pcontext)));
        // On a timeout the state goes back to idle, so a disconnect answer that arrives later no
        // longer matches and is dropped.
        pavo_reset_state_set(pcontext, PAVO_RESET_STATE_IDLE);
        return CORA_STATUS_FAILURE;
    }
    const ULONG state = pavo_reset_state_get(pcontext);
    // Any final state other than done or idle is reported as a failed reset.
    if (state != PAVO_RESET_STATE_DONE && state != PAVO_RESET_STATE_IDLE) {
        PAVO_LOG_E("reset fsm errorn");
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// Takes reset_lock only to claim the event: one chain runs at a time, and a step's event is taken once.
cora_status pavo_dot11_reset_fsm_event(pavo_adapter* ppavo, ULONG event, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_context* pcontext = nullptr;
    const cora_status cstatus = pavo_reset_context(ppavo, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_spin_lock(&pcontext->reset_lock);
    // The event is taken only when it equals the current state, is no later than RESETTING_MIB,
    // and no chain is running. A late event whose state has moved on is dropped with success.
    const bool take = event <= PAVO_RESET_STATE_RESETTING_MIB && event == pcontext->reset_state &&
                      pcontext->reset_running == 0;
    if (take) pcontext->reset_running = 1;
    pavo_spin_unlock(&pcontext->reset_lock);
    if (!take) return CORA_STATUS_SUCCESS;
    const cora_status result = pavo_dot11_reset_fsm(ppavo, pcontext, event, port);
    pavo_spin_lock(&pcontext->reset_lock);
    // The running flag is cleared once the chain returns, whether it completed or stopped pending
    // on the disconnect.
    pcontext->reset_running = 0;
    pavo_spin_unlock(&pcontext->reset_lock);
    return result;
}

// Takes reset_lock to read the state.
cora_status pavo_get_reset_fsm_next_state(pavo_adapter* ppavo, ULONG event, ULONG* pnext) {
    if (ppavo == nullptr || pnext == nullptr) {
        PAVO_ASSERT(ppavo && pnext);
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_context* pcontext = nullptr;
    const cora_status cstatus = pavo_reset_context(ppavo, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    const ULONG state = pavo_reset_state_get(pcontext);
    ULONG next = PAVO_RESET_STATE_DONE;
    // An event equal to the state advances one step, to state + 1. A state past RESETTING_MIB ends
    // the chain at DONE.
    if (event == state) {
        if (state > PAVO_RESET_STATE_RESETTING_MIB) {
            PAVO_LOG_I("pavo_get_reset_fsm_next_state unrecognize event=%d\n", static_cast<int>(event));
        } else {
            next = state + 1;
        }
    } else {
        next = event;
        if (next == state) next = PAVO_RESET_STATE_DONE;
    }
    // Whatever was computed, the next state never goes past DONE.
    if (next > PAVO_RESET_STATE_DONE) next = PAVO_RESET_STATE_DONE;
    *pnext = next;
    return CORA_STATUS_SUCCESS;
}

// A step's failure is reported and the chain goes on; only the disconnect can leave it pending. Takes reset_lock for
// each read and change of the state, never across a step.
cora_status pavo_dot11_reset_fsm(pavo_adapter* ppavo, pavo_adapter_context* pcontext, ULONG event,
                                 NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pcontext == nullptr) {
        PAVO_ASSERT(ppavo && pcontext);
        return CORA_STATUS_INVAL;
    }
    // The interface is looked up once for the whole chain. A null one is handled inside each step.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    for (;;) {
        ULONG next = PAVO_RESET_STATE_DONE;
        cora_status cstatus = pavo_get_reset_fsm_next_state(ppavo, event, &next);
        // A failed state read or reaching DONE completes the reset with success, whatever the
        // steps reported.
        if (cstatus != CORA_STATUS_SUCCESS || next == PAVO_RESET_STATE_DONE) {
            return pavo_dot11_reset_complete(ppavo, CORA_STATUS_SUCCESS, port);
        }
        // The state is set before its step runs, so pavo_reset_pending_disconnect sees
        // DISCONNECTING while the disconnect is under way.
        pavo_reset_state_set(pcontext, next);
        switch (next) {
            case PAVO_RESET_STATE_DISCONNECTING:
                cstatus = pavo_reset_disconnect(ppavo, ppriv, port);
                if (cstatus == CORA_STATUS_PENDING) {
                    PAVO_LOG_I("pavo_dot11_reset_fsm :state d/c pending\n");
                    // Returns with the state left at DISCONNECTING. The disconnect's completion
                    // resumes the chain from there with its event.
                    return CORA_STATUS_PENDING;
                }
                PAVO_LOG_I("pavo_dot11_reset_fsm :state cstatus= %s\n", pavo_cora_status_name(cstatus));
                break;
            case PAVO_RESET_STATE_STOPPING_TX:
                // The flush completes the queued frames before it returns; a pending answer still means done.
                cstatus = pavo_tx_flush_port(ppavo, port);
                PAVO_LOG_I("pavo_dot11_reset_fsm :state tx stopping cstatus= %s\n", pavo_cora_status_name(cstatus));
                break;
            case PAVO_RESET_STATE_STOPPING_RX:
                cstatus = pavo_rx_flush_port(ppavo, port);
                PAVO_LOG_I("pavo_dot11_reset_fsm :state Rx stopping cstatus= %s\n", pavo_cora_status_name(cstatus));
                break;
            default:
                cstatus = pavo_reset_mib_and_keys(ppavo, ppriv, port);
                PAVO_LOG_I("pavo_dot11_reset_fsm :state Reset mib cstatus= %s\n", pavo_cora_status_name(cstatus));
                break;
        }
        // The state just entered becomes the next event, so the next lookup advances exactly one
        // step.
        event = next;
    }
}

// Takes reset_lock to put the state back to idle.
cora_status pavo_dot11_reset_complete(pavo_adapter* ppavo, cora_status cstatus, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter_context* pcontext = nullptr;
    const cora_status context_status = pavo_reset_context(ppavo, &pcontext);
    if (context_status != CORA_STATUS_SUCCESS) return context_status;
    // The state goes back to idle before the port notification and the signal, so a woken waiter
    // reads idle.
    pavo_reset_state_set(pcontext, PAVO_RESET_STATE_IDLE);
    pavo_miniport_port_notify(ppavo, 0);
    pavo_rx_reset_port(ppavo, port);
    // A pending reset request from NDIS is completed here with the chain's status mapped to an
    // NDIS status.
    if (pavo_is_pending_reset_request(ppavo)) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_ASSERT_TEXT(nstatus != NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING != nstatus");
        pavo_ndis_complete_pending_oid(ppavo, nstatus);
    }
    // The signal comes last and releases pavo_dot11_reset's wait.
    NdisSetEvent(&ppavo->reset_event);
    return CORA_STATUS_SUCCESS;
}
