// pavo_oid: operations on the pending-OID record (the dispatch table comes with its own code).
#include "control/pavo_oid.h"

#include "frame/pavo_adapter.h"

void pavo_clear_pending_oid(pavo_adapter* ppavo) { ppavo->pending_oid = pavo_pending_oid{}; }
