// IPsec offload: security associations and the retry timer.
#pragma once

#include "common/adapter.h"

void ipsec_sa_release_all(AdapterContext* ctx);
void ipsec_retry_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);

// The TCP/IP checksum report of a received frame (the NBL's TcpIpChecksumNetBufferListInfo word).
ULONG rx_checksum_report(const AdapterContext* ctx, const RxBuffer* buffer);
