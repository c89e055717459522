// Interrupt control (seams until their issue builds them).
#include "chip/interrupt_control.h"

#include "miniport/seam.h"

void enable_interrupts(AdapterContext* ctx) { seam_call("enable_interrupts", ctx); }
void disable_interrupts(AdapterContext* ctx) { seam_call("disable_interrupts", ctx); }
