// Interrupt and scatter-gather DMA registration. The ISRs, DPCs and the drain are seams until their issue.
#include "miniport/interrupts.h"

#include "chip/chip_probe.h"
#include "chip/config_mirror.h"
#include "common/seam.h"
#include "common/tracked_memory.h"
#include "miniport/send.h"

namespace {

constexpr ULONG kMaximumPhysicalMapping = 0x10000;
constexpr ULONG kMaximumFragments = 33;

}  // namespace

NDIS_STATUS register_interrupts(AdapterContext* ctx) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS characteristics{};
    characteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                              NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    characteristics.InterruptHandler = interrupt_isr;
    characteristics.InterruptDpcHandler = interrupt_dpc;
    const bool msi = revision_supports_msi(ctx->chip_rev_id);
    if (msi) {
        characteristics.MsiSupported = TRUE;
        characteristics.MessageInterruptHandler = msi_interrupt_isr;
        characteristics.MessageInterruptDpcHandler = msi_interrupt_dpc;
    }
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return NDIS_STATUS_FAILURE;
    const NDIS_STATUS status =
        NdisMRegisterInterruptEx(ctx->adapter_handle, ctx, &characteristics, &record->u.interrupt.handle);
    if (status != NDIS_STATUS_SUCCESS) return status;
    ctx->interrupt_type = characteristics.InterruptType;
    if (msi && characteristics.InterruptType == NDIS_CONNECT_MESSAGE_BASED) {
        ctx->message_info_table = characteristics.MessageInfoTable;
        msi_capability_save(ctx);
    }
    record->type = RESOURCE_INTERRUPT;
    ctx->interrupt_handle = record->u.interrupt.handle;
    return NDIS_STATUS_SUCCESS;
}

ULONG register_sg_dma(AdapterContext* ctx) {
    ResourceRecord* record = record_alloc(ctx);
    if (record == nullptr) return NDIS_STATUS_FAILURE;
    NDIS_SG_DMA_DESCRIPTION description{};
    description.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                          NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1};
    description.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    description.MaximumPhysicalMapping = kMaximumPhysicalMapping;
    description.ProcessSGListHandler = process_sg_list_callback;
    NDIS_HANDLE handle = nullptr;
    if (NdisMRegisterScatterGatherDma(ctx->adapter_handle, &description, &handle) != NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_FAILURE;
    }
    ctx->sg_max_physical_mapping = kMaximumPhysicalMapping;
    ctx->sg_list_size = description.ScatterGatherListSize;
    ctx->sg_list_size_less_8 = description.ScatterGatherListSize - 8;
    ctx->sg_max_fragments = kMaximumFragments;
    record->u.sg_dma.dma_handle = handle;
    record->u.sg_dma.registered = 1;
    record->type = RESOURCE_SG_DMA;
    ctx->dma_handle = handle;
    return 0;
}

BOOLEAN interrupt_isr(NDIS_HANDLE context, BOOLEAN* queue_default_dpc, ULONG* target_processors) {
    *queue_default_dpc = FALSE;
    *target_processors = 0;
    seam_call("interrupt_isr", static_cast<AdapterContext*>(context));
    return FALSE;
}

BOOLEAN msi_interrupt_isr(NDIS_HANDLE context, ULONG message_id, BOOLEAN* queue_default_dpc,
                          ULONG* target_processors) {
    (void)message_id;
    *queue_default_dpc = FALSE;
    *target_processors = 0;
    seam_call("msi_interrupt_isr", static_cast<AdapterContext*>(context));
    return FALSE;
}

void interrupt_dpc(NDIS_HANDLE context, PVOID dpc_context, PVOID receive_throttle_parameters, PVOID vector) {
    (void)dpc_context;
    (void)receive_throttle_parameters;
    (void)vector;
    seam_call("interrupt_dpc", static_cast<AdapterContext*>(context));
}

void msi_interrupt_dpc(NDIS_HANDLE context, ULONG message_id, PVOID dpc_context, PVOID receive_throttle_parameters,
                       PVOID reserved) {
    (void)message_id;
    (void)dpc_context;
    (void)receive_throttle_parameters;
    (void)reserved;
    seam_call("msi_interrupt_dpc", static_cast<AdapterContext*>(context));
}

NDIS_STATUS interrupts_stop_and_drain(AdapterContext* ctx) {
    return static_cast<NDIS_STATUS>(seam_call("interrupts_stop_and_drain", ctx));
}

NDIS_STATUS service_all_rings(AdapterContext* ctx) {
    return static_cast<NDIS_STATUS>(seam_call("service_all_rings", ctx));
}

void interrupt_sources_disable(AdapterContext* ctx) { seam_call("interrupt_sources_disable", ctx); }

void vector_watchdog_timer(PVOID system_specific1, PVOID context, PVOID system_specific2, PVOID system_specific3) {
    (void)system_specific1;
    (void)system_specific2;
    (void)system_specific3;
    seam_call("vector_watchdog_timer", static_cast<AdapterContext*>(context));
}
