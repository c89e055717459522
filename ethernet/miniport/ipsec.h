// IPsec offload: security associations and the retry timer.
#pragma once

#include "common/adapter.h"

void ipsec_sa_release_all(AdapterContext* ctx);
void ipsec_retry_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
