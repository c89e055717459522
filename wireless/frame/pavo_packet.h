// The packet module (slot 4): packet descriptors tying NDIS packets to core buffers, and their free lists.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;

cora_status pavo_packet_open(pavo_adapter* ppavo);
cora_status pavo_packet_close(pavo_adapter* ppavo);
