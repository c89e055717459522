// Link set-up and link-state update.
#pragma once

#include "miniport/adapter.h"

void link_setup_dispatch(AdapterContext* ctx);
