// Link set-up and link-state update.
#pragma once

#include "common/adapter.h"

void link_setup_dispatch(AdapterContext* ctx);

// The pause bits to put into the auto-negotiation advertisement.
ULONG flow_control_advertisement(AdapterContext* ctx);
