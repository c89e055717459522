// Hardware initialisation (a seam until its Part is built).
#include "chip/hw_init.h"

#include "miniport/seam.h"

ULONG hw_init(AdapterContext* ctx) { return seam_call("hw_init", ctx); }
