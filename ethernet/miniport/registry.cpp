// Registry keywords (a seam until its issue builds the keyword table).
#include "miniport/registry.h"

#include "common/seam.h"

ULONG read_registry_parameters(AdapterContext* ctx) { return seam_call("read_registry_parameters", ctx); }
