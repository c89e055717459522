// Chip reset and block control (seams until their issue builds them).
#include "chip/chip_reset.h"

#include "miniport/seam.h"

ULONG chip_core_reset(AdapterContext* ctx) { return seam_call("chip_core_reset", ctx); }
void mac_stop(AdapterContext* ctx) { seam_call("mac_stop", ctx); }
void fw_write_reset_signature(AdapterContext* ctx) { seam_call("fw_write_reset_signature", ctx); }
void fw_poll_boot_done(AdapterContext* ctx) { seam_call("fw_poll_boot_done", ctx); }
bool cpu_halt_all(AdapterContext* ctx, ULONG processor) {
    (void)processor;
    return seam_call("cpu_halt_all", ctx) != 0;
}
bool cpu_pause(AdapterContext* ctx) { return seam_call("cpu_pause", ctx) != 0; }
void reset_blocks(AdapterContext* ctx) { seam_call("reset_blocks", ctx); }
void core_clock_reset(AdapterContext* ctx) { seam_call("core_clock_reset", ctx); }
void chip_reset_for_probe(AdapterContext* ctx) { seam_call("chip_reset_for_probe", ctx); }
