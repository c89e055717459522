// Link indications, event-log entries about the link, and the timers that keep the link and the adapter healthy.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

constexpr ULONG RESET_RECOVERY_INTERVAL_MS = 100;

// Arms the reset-recovery timer unless it is armed: a reset is marked pending and OID requests wait for it.
void arm_reset_timer(AdapterContext* ctx);
// Forgets the last indicated link state: unknown connection, duplex, speeds and pause functions.
void link_state_indication_reset(AdapterContext* ctx);
// Arms a timer one-shot, due in milliseconds.
void set_timer_ms(AdapterContext* ctx, AdapterTimer timer, ULONG milliseconds);

void link_indication_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void watchdog_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void reset_recovery_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void register_restore_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void link_poll_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void eee_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
