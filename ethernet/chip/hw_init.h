// The hardware initialisation sequence run after every reset.
#pragma once

#include "miniport/adapter.h"

ULONG hw_init(AdapterContext* ctx);
