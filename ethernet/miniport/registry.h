// Registry keywords: the keyword table, its defaults and the settings derived from several keywords.
#pragma once

#include "miniport/adapter.h"

// Reads the adapter's keywords into the context. 0 on success.
ULONG read_registry_parameters(AdapterContext* ctx);
