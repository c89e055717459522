// The soft access point (slot 6): its BSS, peer list and events.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;

cora_status pavo_ap_open(pavo_adapter* ppavo);
cora_status pavo_ap_stop(pavo_adapter* ppavo);
cora_status pavo_ap_close(pavo_adapter* ppavo);
