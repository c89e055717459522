// Interface objects (one per core interface of the driver mode) and their look-up.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

constexpr ULONG PAVO_MAX_PRIV = 16;

enum pavo_bss_type : ULONG {
    PAVO_BSS_TYPE_STA = 0,
    PAVO_BSS_TYPE_UAP = 1,
    PAVO_BSS_TYPE_WFD = 2,
};

// The fields the frame reads so far; the interface object's own code adds the rest.
struct pavo_priv {
    pavo_adapter* phandle;
    ULONG bss_type;
    ULONG bss_index;
    NDIS_PORT_NUMBER ndis_port;
    ULONG operation_mode;
};

// The interface in slot 0..3, or null for a null adapter or a higher slot.
pavo_priv* pavo_get_priv(pavo_adapter* ppavo, ULONG slot);
