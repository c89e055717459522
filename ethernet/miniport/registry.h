// Registry keywords: the keyword table, its defaults and the settings derived from several keywords.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

// One keyword of the table: its name, the field it fills, and the accepted range when the row has one.
struct KeywordRow {
    const WCHAR* keyword;
    ULONG RegistrySettings::*field;
    bool ranged;
    ULONG minimum;
    ULONG maximum;
};

// The keyword table, in reading order.
const KeywordRow* registry_keyword_rows(ULONG* count);

// read_registry_parameters (declared with the chip layer's calls): 0, or 1 when the configuration cannot be opened.
void apply_speed_duplex_setting(AdapterContext* ctx);
void apply_priority_vlan_setting(AdapterContext* ctx);
// Offers every six hexadecimal digits of the text (separators skipped) as an extra MAC address.
void parse_network_address(AdapterContext* ctx, const char* text);
// 0 with the value for '0'-'9' and 'A'-'F', else 1.
ULONG hex_digit_value(char c, ULONG* value);
// Writes the rows' fields as integer keywords; stops at the first failure.
NDIS_STATUS registry_write_keywords(AdapterContext* ctx, const KeywordRow* rows, ULONG count);
