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

NDIS_STATUS interrupts_stop_and_drain(AdapterContext* ctx);
NDIS_STATUS service_all_rings(AdapterContext* ctx);
void interrupt_sources_disable(AdapterContext* ctx);
void vector_watchdog_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3);
