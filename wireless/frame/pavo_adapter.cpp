// pavo_adapter: the registry keyword table and its reader, the band and parameter appliers, and the adapter life cycle.
#include "frame/pavo_adapter.h"

#include "control/pavo_api.h"
#include "frame/pavo_log.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_seam.h"

#define PAVO_REG_ROW(keyword, field, default_value, min_value, max_value, range_mode)                             \
    pavo_reg_table_entry {                                                                                      \
        NDIS_STRING_CONST(keyword), NdisParameterInteger, range_mode,                                           \
            static_cast<UCHAR>(sizeof(pavo_reg_params::field)), static_cast<ULONG>(offsetof(pavo_reg_params, field)), \
            default_value, min_value, max_value, keyword                                                        \
    }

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

bool pavo_cora_ok(cora_status cstatus) { return cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING; }

// Range check of one value by the row's mode; false when the row fails the read.
bool pavo_reg_range_check(const pavo_reg_table_entry& row, ULONG* pvalue, bool* pdefaulted) {
    const ULONG value = *pvalue;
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
    if (row.var_size != sizeof(UCHAR) && row.var_size != sizeof(USHORT) && row.var_size != sizeof(ULONG)) {
        PAVO_ASSERT_TEXT(false,
                         "( sizeof( UCHAR ) == ptable_entry->var_size ) || ( sizeof( USHORT ) == "
                         "ptable_entry->var_size ) || ( sizeof( ULONG ) == ptable_entry->var_size )");
        PAVO_LOG_W("%s: Invalid ParamSize= %d in the table.\n", row.name, row.var_size);
        return CORA_STATUS_FAILURE;
    }
    if (row.field_offset > sizeof(pavo_reg_params) - row.var_size) {
        PAVO_LOG_W("%s: Invalid ParamSize= %d in the table.\n", row.name, row.var_size);
        return CORA_STATUS_FAILURE;
    }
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
    NdisReadConfiguration(&nstatus, &parameter, config, &keyword, NdisParameterInteger);

    bool found = false;
    ULONG value = row.default_value;
    if (nstatus == NDIS_STATUS_SUCCESS && parameter != nullptr) {
        if (parameter->ParameterType == NdisParameterInteger || parameter->ParameterType == NdisParameterHexInteger) {
            value = parameter->ParameterData.IntegerData;
            found = true;
        } else {
            PAVO_LOG_W("%s: Returned parameter type %d did not match requested %d. Assuming parameter was not "
                       "found.\n",
                       row.name, static_cast<int>(parameter->ParameterType), static_cast<int>(NdisParameterInteger));
        }
    }
    if (!found && (row.flags & PAVO_REG_MANDATORY) != 0) {
        PAVO_LOG_E("%s: Mandatory entry NOT IN REGISTRY!  Failing.\n", row.name);
        return CORA_STATUS_FAILURE;
    }

    bool defaulted = !found;
    if (!pavo_reg_range_check(row, &value, &defaulted)) return CORA_STATUS_FAILURE;

    auto* field = reinterpret_cast<UCHAR*>(&ppavo->reg) + row.field_offset;
    for (ULONG i = 0; i < row.var_size; ++i) field[i] = static_cast<UCHAR>(value >> (8 * i));

    PAVO_LOG_I("\t%s: parm_value= %d Default= %d Size= %d (%s)\n", row.name, static_cast<int>(value),
               static_cast<int>(row.default_value), row.var_size,
               defaulted ? "Default Value used" : "Value from Registry");
    return CORA_STATUS_SUCCESS;
}

bool pavo_band_config_known(ULONG bands) {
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
    const bool use_2_4 = preg->auto_use_40mhz_2_4ghz != 0;
    const bool use_5 = preg->auto_use_40mhz_5ghz != 0;
    if (use_2_4 && use_5 && (adhoc_bands & (PAVO_BAND_GN | PAVO_BAND_AN)) != 0) return 1;
    if (use_5 && (adhoc_bands & PAVO_BAND_AN) != 0) return 1;
    if (use_2_4 && (adhoc_bands & PAVO_BAND_GN) != 0) return 1;
    return 0;
}

}  // namespace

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
    pband_config->infra_bands =
        pavo_band_config_known(infra_bands) ? infra_bands
                                            : (PAVO_BAND_B | PAVO_BAND_G | PAVO_BAND_A | PAVO_BAND_GN | PAVO_BAND_AN);
    pband_config->adhoc_bands = pavo_band_config_known(adhoc_bands) ? adhoc_bands : (PAVO_BAND_B | PAVO_BAND_G);
    pband_config->adhoc_channel =
        (pband_config->adhoc_bands == PAVO_BAND_A || pband_config->adhoc_bands == (PAVO_BAND_A | PAVO_BAND_AN)) ? 36
                                                                                                                 : 6;
    return CORA_STATUS_SUCCESS;
}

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
    ULONG set_channel = preg->adhoc_channel;
    ULONG set_sec_channel = pavo_adhoc_secondary_channel(preg, set_adhoc);
    PAVO_LOG_I("Setting Infra Band:0x%x Adhoc Band:0x%x Adchannel:%d Ad_second_channel :%d\n", set_infra, set_adhoc,
               static_cast<int>(set_channel), static_cast<int>(set_sec_channel));
    cstatus = pavo_set_band_cfg(ppriv, set_infra, set_adhoc, set_channel, set_sec_channel);

    if (cstatus == CORA_STATUS_INVAL || cstatus == CORA_STATUS_FAILURE) {
        set_channel = selected.adhoc_channel;
        if (infra == 0) set_infra = current_infra;
        if (adhoc == 0) set_adhoc = current_adhoc;
        set_sec_channel = pavo_adhoc_secondary_channel(preg, set_adhoc);
        PAVO_LOG_I("Setting Infra Band:0x%x Adhoc Band:0x%x Adchannel:%d Ad_second_channel :%d\n", set_infra,
                   set_adhoc, static_cast<int>(set_channel), static_cast<int>(set_sec_channel));
        cstatus = pavo_set_band_cfg(ppriv, set_infra, set_adhoc, set_channel, set_sec_channel);
    }
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("pavo_set_band_cfg. Failed  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_set_reg_bands(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (ppavo->reg.mfg_mode != 0) return CORA_STATUS_SUCCESS;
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
    ULONG band_select = PAVO_BAND_SELECT_BOTH;
    if (use_5 && !use_2_4) band_select = PAVO_BAND_SELECT_A;
    if (use_2_4 && !use_5) band_select = PAVO_BAND_SELECT_BG;
    PAVO_LOG_I("Setting use 40mhz Band : %d           [BAND_SELECT_BOTH:%d  BAND_SELECT_A:%d BAND_SELECT_BG:%d]",
               static_cast<int>(band_select), static_cast<int>(PAVO_BAND_SELECT_BOTH),
               static_cast<int>(PAVO_BAND_SELECT_A), static_cast<int>(PAVO_BAND_SELECT_BG));

    ULONG tx_cfg = 0;
    ULONG ht_usr_cfg = 0;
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
    if (preg->dot11n_agg_mode != 1) {
        UCHAR ampdu[PAVO_AGGR_PRIO_TABLE_ENTRIES] = {};
        UCHAR amsdu[PAVO_AGGR_PRIO_TABLE_ENTRIES] = {};
        cstatus = pavo_get_aggr_prio_table(ppriv, ampdu, sizeof(ampdu), amsdu, sizeof(amsdu));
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

    cstatus = pavo_set_htcap_cfg(ppriv, ht_usr_cfg | 0x4000000, band_select);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_I("Setting 11n user config failed, ht_usr_cfg: 0x%X\n", ht_usr_cfg);
        return cstatus;
    }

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

    if (tx_buf_size != 0) {
        cstatus = pavo_set_max_tx_buf_size(ppriv, tx_buf_size);
        if (!pavo_cora_ok(cstatus)) {
            PAVO_LOG_I("Setting 11n tx buff failed, tx_buf_size: %d\n", static_cast<int>(tx_buf_size));
            return cstatus;
        }
    }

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
    if (ppavo->reg.mfg_mode != 0) return CORA_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    const pavo_reg_params& reg = ppavo->reg;

    PAVO_LOG_I("[Radio] Setting RADIO STATE to: %s (from Registry setting)\n", reg.radio_enabled ? "ON" : "OFF");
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

    const ULONG inactivity[4] = {0, reg.inactivity_timeout, reg.inactivity_timeout, 0};
    cstatus = pavo_set_inactivity_timeout(ppriv, inactivity);
    if (!pavo_cora_ok(cstatus)) {
        PAVO_LOG_E("Setting inact timeout failed, inact_timeout: %d [status= %s]\n", reg.inactivity_timeout,
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }

    pavo_ps_cfg ps_cfg = {};
    cstatus = pavo_get_ps_cfg(ppriv, &ps_cfg);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get power configuration, pavo_get_ps_cfg()\n");
        return cstatus;
    }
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

// Nothing of the adapter object exists yet: initialise is answered "not supported" and nothing is allocated.
cora_status pavo_adapter_open(NDIS_HANDLE ndis_adapter_handle, NDIS_HANDLE ndis_driver_context,
                              pavo_adapter** pppavo) {
    pavo_seam_record("pavo_adapter_open", reinterpret_cast<ULONG_PTR>(ndis_adapter_handle),
                     reinterpret_cast<ULONG_PTR>(ndis_driver_context));
    if (pppavo == nullptr) {
        PAVO_ASSERT(pppavo);
        return CORA_STATUS_INVAL;
    }
    *pppavo = nullptr;
    return CORA_STATUS_NOSUPPORT;
}

cora_status pavo_adapter_close(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_adapter_close", reinterpret_cast<ULONG_PTR>(ppavo));
    if (ppavo == nullptr) {
        PAVO_ASSERT(ppavo);
        return CORA_STATUS_INVAL;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_set_radio_state(pavo_priv* ppriv, UCHAR on) {
    pavo_seam_record("pavo_set_radio_state", reinterpret_cast<ULONG_PTR>(ppriv), on);
    return pavo_seam_answer("pavo_set_radio_state");
}
