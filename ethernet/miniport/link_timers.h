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

// Indicates a status from the adapter's port (a GUID only for media-specific indications).
void indicate_status(AdapterContext* ctx, NDIS_STATUS code, PVOID buffer, ULONG size, const GUID* guid = nullptr);
// Tells NDIS the link state when it changed (NDIS_STATUS_LINK_STATE); the held wake packet follows a connect.
void indicate_link_state(AdapterContext* ctx);
// Writes the link's event-log entry (speed and duplex, downshift, or link down).
void log_link_event(AdapterContext* ctx);
// Folds every MAC statistics register into the software counters (link up only).
void mac_stats_read_all(AdapterContext* ctx);

// The link-indication timer's indication and log entry, the reset-recovery timer's tick and the EEE timer's phase:
// run by the link work item.
void link_indication_run(AdapterContext* ctx);
void reset_recovery_tick(AdapterContext* ctx);
// Ends a reset recovery, finished or one that will not finish (the device left D0, the adapter stops): clears the
// armed byte and answers the link queries parked while it ran, each once. Runs at PASSIVE or DISPATCH level; takes
// the adapter lock and holds no lock while it answers.
void reset_recovery_end(AdapterContext* ctx);
void eee_phase_run(AdapterContext* ctx);
// The link-poll timer's fibre link check ("PollTbiLink"): reads the link (two PHY reads on some families) and the
// MAC status, pulses the port mode; true when the link is to be set up again. Run by the link work item.
bool tbi_link_poll(AdapterContext* ctx);

// Timer callbacks: all run at DISPATCH_LEVEL; those that change link or reset state take the adapter lock. Link
// set-up, PHY resets, the EEE phases and the link indication are asked of the link work item.
void link_indication_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void watchdog_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void reset_recovery_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void register_restore_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void link_poll_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
void eee_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
