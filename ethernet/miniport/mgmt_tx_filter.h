// Management transmit filter: frames the management firmware's table matches are counted and not sent.
#pragma once

#include "common/adapter.h"
#include "platform/ndis_nbl.h"

constexpr ULONG MGMT_TX_FILTER_RULES = 16;
constexpr ULONG MGMT_TX_SCRATCH_SIZE = 0x10000;

// 0 send, STATUS_UNSUCCESSFUL do not send. Runs at DISPATCH_LEVEL; takes the filter lock and management lock 7.
ULONG mproc_tx_filter(AdapterContext* ctx, NET_BUFFER_LIST* nbl);
// Evaluates the in-use rules of one layer over `length` bytes and marks (1 << layer) in the results of the rules
// that matched. `rules` is the 128-byte rule table.
void mproc_tx_filter_rules(const UCHAR* frame, ULONG length, const UCHAR* rules, UCHAR* results, ULONG layer);
