// Interrupts and DPCs: registration of the interrupt and of scatter-gather DMA, the ISRs, DPCs and the drain.
#pragma once

#include "common/adapter.h"

NDIS_STATUS register_interrupts(AdapterContext* ctx);
ULONG register_sg_dma(AdapterContext* ctx);

BOOLEAN interrupt_isr(NDIS_HANDLE context, BOOLEAN* queue_default_dpc, ULONG* target_processors);
BOOLEAN msi_interrupt_isr(NDIS_HANDLE context, ULONG message_id, BOOLEAN* queue_default_dpc,
                          ULONG* target_processors);
void interrupt_dpc(NDIS_HANDLE context, PVOID dpc_context, PVOID receive_throttle_parameters, PVOID vector);
void msi_interrupt_dpc(NDIS_HANDLE context, ULONG message_id, PVOID dpc_context, PVOID receive_throttle_parameters,
                       PVOID reserved);

// Decides receive-side scaling and multi-vector mode (called by the keyword reader).
void configure_rss_vmq_mode(AdapterContext* ctx);
ULONG current_processor_index();
// Processors with receive work for the ISR's DPCs (the current one always); kept as the last ISR's mask.
KAFFINITY pending_processor_mask(AdapterContext* ctx);
// The default vector's bounded service loop, a ring's loop (DISPATCH_LEVEL; the first takes the adapter lock
// unless "MpTuning" is on).
void dpc_service_loop(AdapterContext* ctx);
void vector_service_loop(AdapterContext* ctx, ULONG ring);

NDIS_STATUS interrupts_stop_and_drain(AdapterContext* ctx);
// Gives register 0x7D28 back its L1 entry debounce after the DPC held the link in L0.
void l1_debounce_restore(AdapterContext* ctx);
NDIS_STATUS service_all_rings(AdapterContext* ctx);
void interrupt_sources_disable(AdapterContext* ctx);
void vector_coalescing_disable(AdapterContext* ctx);
// Re-arms the vectors after a storm hold-off (under interrupt synchronisation).
void vector_status_rearm(AdapterContext* ctx);
void vector_watchdog_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
