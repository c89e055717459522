// Miniport interrupts: registration (line-based and message-signalled), DPCs, synchronisation and DPC flushing.
#pragma once

#include "platform/irql.h"
#include "platform/ndis_driver.h"  // NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT
#include "platform/ndis_nbl.h"     // NDIS_RECEIVE_THROTTLE_PARAMETERS
#include "platform/types.h"

extern "C" {

enum NDIS_INTERRUPT_TYPE {
    NDIS_CONNECT_LINE_BASED = 1,
    NDIS_CONNECT_MESSAGE_BASED = 2,
};

constexpr UCHAR NDIS_MINIPORT_INTERRUPT_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 = 48;  // the published record size

struct GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
};

// The message interrupts NDIS connected, one entry per message.
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };
enum KINTERRUPT_POLARITY { InterruptPolarityUnknown = 0, InterruptActiveHigh = 1, InterruptActiveLow = 2 };
struct IO_INTERRUPT_MESSAGE_INFO_ENTRY {
    PHYSICAL_ADDRESS MessageAddress;
    KAFFINITY TargetProcessorSet;
    PVOID InterruptObject;
    ULONG MessageData;
    ULONG Vector;
    KIRQL Irql;
    KINTERRUPT_MODE Mode;
    KINTERRUPT_POLARITY Polarity;
};
struct IO_INTERRUPT_MESSAGE_INFO {
    KIRQL UnifiedIrql;
    ULONG MessageCount;
    IO_INTERRUPT_MESSAGE_INFO_ENTRY MessageInfo[1];
};

using MINIPORT_ISR_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniport_interrupt_context, BOOLEAN* queue_default_interrupt_dpc,
                                         ULONG* target_processors);
using MINIPORT_INTERRUPT_DPC_HANDLER = void (*)(NDIS_HANDLE miniport_interrupt_context, PVOID miniport_dpc_context,
                                                PVOID receive_throttle_parameters, PVOID ndis_reserved2);
using MINIPORT_DISABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniport_interrupt_context);
using MINIPORT_ENABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniport_interrupt_context);
using MINIPORT_MESSAGE_INTERRUPT_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniport_interrupt_context, ULONG message_id,
                                                       BOOLEAN* queue_default_interrupt_dpc, ULONG* target_processors);
using MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER = void (*)(NDIS_HANDLE miniport_interrupt_context, ULONG message_id,
                                                        PVOID miniport_dpc_context, PVOID receive_throttle_parameters,
                                                        PVOID ndis_reserved2);
using MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniport_interrupt_context, ULONG message_id);
using MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE miniport_interrupt_context, ULONG message_id);
using MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER = BOOLEAN (*)(PVOID synchronize_context);

struct NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_ISR_HANDLER InterruptHandler;
    MINIPORT_INTERRUPT_DPC_HANDLER InterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    BOOLEAN MsiSupported;
    BOOLEAN MsiSyncWithAllMessages;
    MINIPORT_MESSAGE_INTERRUPT_HANDLER MessageInterruptHandler;
    MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER MessageInterruptDpcHandler;
    MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER DisableMessageInterruptHandler;
    MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER EnableMessageInterruptHandler;
    NDIS_INTERRUPT_TYPE InterruptType;             // out
    IO_INTERRUPT_MESSAGE_INFO* MessageInfoTable;   // out, message-based only
};

// Connects the adapter's interrupt: message-based when the characteristics allow it and the platform granted
// messages to the device, else line-based. The handle is written to *ndis_interrupt_handle.
NDIS_STATUS NTAPI NdisMRegisterInterruptEx(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE miniport_interrupt_context,
                                           NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* characteristics,
                                           NDIS_HANDLE* ndis_interrupt_handle);
void NTAPI NdisMDeregisterInterruptEx(NDIS_HANDLE ndis_interrupt_handle);
// Runs routine at device level, serialised with the interrupt service routine.
BOOLEAN NTAPI NdisMSynchronizeWithInterruptEx(NDIS_HANDLE ndis_interrupt_handle, ULONG message_id,
                                              MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER synchronize_function,
                                              PVOID synchronize_context);
// Optional routine (looked up by name): queues the DPC of a message on the processors of target_processors.
KAFFINITY NTAPI NdisMQueueDpcEx(NDIS_HANDLE ndis_interrupt_handle, ULONG message_id, GROUP_AFFINITY* target_processors,
                                PVOID miniport_dpc_context);

// Optional routine: routes an MSI-X table entry (a device vector) to a given message.
constexpr ULONG NdisPciMsixTableConfig = 0;
constexpr ULONG NdisPciMsixTableMask = 1;
constexpr ULONG NdisPciMsixTableUnmask = 2;
struct NDIS_MSIX_CONFIG_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG ConfigOperation;
    ULONG TableEntry;
    ULONG MessageNumber;
};
NDIS_STATUS NTAPI NdisMConfigMSIXTableEntry(NDIS_HANDLE miniport_adapter_handle,
                                            NDIS_MSIX_CONFIG_PARAMETERS* parameters);

// Runs (here: lets run) every queued DPC. PASSIVE_LEVEL only.
void NTAPI KeFlushQueuedDpcs();

}  // extern "C"
