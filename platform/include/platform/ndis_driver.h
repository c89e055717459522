// NDIS miniport registration: driver characteristics, handler types, adapter attributes and life-cycle completions.
#pragma once

#include "platform/io.h"
#include "platform/types.h"

extern "C" {

// Only pointers to these types appear in this header, so incomplete declarations are enough for
// the handler types and records.
struct NET_BUFFER_LIST;
struct NDIS_OID_REQUEST;
struct CM_RESOURCE_LIST;
struct CM_PARTIAL_RESOURCE_LIST;
using NDIS_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST;  // the bus helpers define the list itself

// Object header types of the blocks a miniport hands to NDIS.
constexpr UCHAR NDIS_OBJECT_TYPE_DEFAULT = 0x80;
// Each block a miniport passes must carry the matching value in Header.Type.
// NdisSetOptionalHandlers and NdisMSetMiniportAttributes decide how to read a block from that byte
// alone.
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS = 0x81;
constexpr UCHAR NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION = 0x83;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT = 0x84;
constexpr UCHAR NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES = 0x85;
constexpr UCHAR NDIS_OBJECT_TYPE_RSS_CAPABILITIES = 0x88;
constexpr UCHAR NDIS_OBJECT_TYPE_RSS_PARAMETERS = 0x89;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS = 0x8A;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS = 0x92;
constexpr UCHAR NDIS_OBJECT_TYPE_OID_REQUEST = 0x96;
constexpr UCHAR NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS = 0x97;
constexpr UCHAR NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES = 0x9E;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES = 0x9F;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES = 0xA0;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES = 0xA1;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_DEVICE_POWER_NOTIFICATION = 0xA2;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES = 0xA4;
constexpr UCHAR NDIS_OBJECT_TYPE_OFFLOAD = 0xA7;
constexpr UCHAR NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION = 0xA8;
constexpr UCHAR NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT = 0xA9;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES = 0xAF;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS = 0xB4;

// Revisions and the sizes a driver writes into its characteristics (the 32-bit record sizes).
constexpr UCHAR NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 = 1;
constexpr UCHAR NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 = 2;
// Revision 1 has header 4 + four version bytes 4 + Flags 4 + fifteen 4-byte handler slots 60 = 72
// bytes. Revision 2 adds the two direct-OID slots: 72 + 2 * 4 = 80.
constexpr USHORT NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 = 72;
constexpr USHORT NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 = 80;
constexpr UCHAR NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 = 1;
// Both sizes are the 32-bit layouts. PnP is header 4 + four handler pointers 16 + Flags 4 = 24.
// Selective suspend is header 4 + Flags 4 + two handler pointers 8 = 16.
constexpr USHORT NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 = 24;
constexpr UCHAR NDIS_MINIPORT_SS_CHARACTERISTICS_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_MINIPORT_SS_CHARACTERISTICS_REVISION_1 = 16;

// Driver image entry: the stand-in's loader looks it up by the name "DriverEntry"; a Windows image names it as
// its entry point.
#if defined(_WIN32)
#define NDIS_DRIVER_ENTRY_EXPORT extern "C"
#else
// Default visibility keeps DriverEntry in the dynamic symbol table even when the build hides
// symbols by default, so a by-name lookup can find it.
#define NDIS_DRIVER_ENTRY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

enum NDIS_HALT_ACTION : ULONG {
    NdisHaltDeviceDisabled = 0,
    NdisHaltDeviceInstanceDeInitialized = 1,
    NdisHaltDevicePoweredDown = 2,
    NdisHaltDeviceSurpriseRemoved = 3,
    NdisHaltDeviceFailed = 4,
    NdisHaltDeviceInitializationFailed = 5,
    NdisHaltDeviceStopped = 6,
};

enum NDIS_SHUTDOWN_ACTION : ULONG {
    NdisShutdownPowerOff = 0,
    NdisShutdownBugCheck = 1,
};

// Values run consecutively from 0, so NdisDevicePnPEventMaximum equals the number of events named
// before it.
enum NDIS_DEVICE_PNP_EVENT : ULONG {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
    NdisDevicePnPEventMaximum = 6,
};

// D0 through D3 are numbered 1 to 4, the scale the wake-up minima in the capability records use,
// where 0 means no wake.
enum NDIS_DEVICE_POWER_STATE : ULONG {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    NdisDeviceStateD3 = 4,
};

// The values have gaps (6, 7 and 9 through 15 are unnamed), so code must not treat this as a dense
// index range.
enum NDIS_INTERFACE_TYPE : ULONG {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfaceEisa = 2,
    NdisInterfaceMca = 3,
    NdisInterfaceTurboChannel = 4,
    NdisInterfacePci = 5,
    NdisInterfacePcMcia = 8,
    NdisInterfaceUSB = 16,
};

// NDIS_MEDIUM and NDIS_PHYSICAL_MEDIUM number the same media differently. 802.3 is 0 here and 14
// as a physical medium, so converting one to the other by cast gives the wrong value.
enum NDIS_MEDIUM : ULONG {
    NdisMedium802_3 = 0,
    NdisMediumNative802_11 = 16,
};

enum NDIS_PHYSICAL_MEDIUM : ULONG {
    NdisPhysicalMediumUnspecified = 0,
    NdisPhysicalMediumNative802_11 = 9,
    NdisPhysicalMedium802_3 = 14,
};

enum NDIS_MEDIA_CONNECT_STATE : ULONG {
    MediaConnectStateUnknown = 0,
    MediaConnectStateConnected = 1,
    MediaConnectStateDisconnected = 2,
};

enum NDIS_MEDIA_DUPLEX_STATE : ULONG {
    MediaDuplexStateUnknown = 0,
    MediaDuplexStateHalf = 1,
    MediaDuplexStateFull = 2,
};

// All 64 bits set marks an unknown speed. It compares greater than any real speed, so comparisons
// must test for it first.
constexpr ULONG64 NDIS_LINK_SPEED_UNKNOWN = ~0ULL;

// Handler types, in the order of the characteristics record.
using MINIPORT_SET_OPTIONS = NDIS_STATUS (*)(NDIS_HANDLE NdisMiniportDriverHandle, NDIS_HANDLE MiniportDriverContext);
struct NDIS_MINIPORT_INIT_PARAMETERS;
using MINIPORT_INITIALIZE = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
                                            NDIS_MINIPORT_INIT_PARAMETERS* MiniportInitParameters);
using MINIPORT_HALT = void (*)(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
using MINIPORT_UNLOAD = void (*)(DRIVER_OBJECT* DriverObject);
struct NDIS_MINIPORT_PAUSE_PARAMETERS;
using MINIPORT_PAUSE = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext,
                                       NDIS_MINIPORT_PAUSE_PARAMETERS* PauseParameters);
struct NDIS_MINIPORT_RESTART_PARAMETERS;
using MINIPORT_RESTART = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext,
                                         NDIS_MINIPORT_RESTART_PARAMETERS* RestartParameters);
using MINIPORT_OID_REQUEST = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID_REQUEST* OidRequest);
using MINIPORT_SEND_NET_BUFFER_LISTS = void (*)(NDIS_HANDLE MiniportAdapterContext, NET_BUFFER_LIST* NetBufferList,
                                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
using MINIPORT_RETURN_NET_BUFFER_LISTS = void (*)(NDIS_HANDLE MiniportAdapterContext, NET_BUFFER_LIST* NetBufferLists,
                                                  ULONG ReturnFlags);
using MINIPORT_CANCEL_SEND = void (*)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
using MINIPORT_CHECK_FOR_HANG = BOOLEAN (*)(NDIS_HANDLE MiniportAdapterContext);
using MINIPORT_RESET = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext, BOOLEAN* AddressingReset);
struct NET_DEVICE_PNP_EVENT;
using MINIPORT_DEVICE_PNP_EVENT_NOTIFY = void (*)(NDIS_HANDLE MiniportAdapterContext,
                                                  NET_DEVICE_PNP_EVENT* NetDevicePnPEvent);
using MINIPORT_SHUTDOWN = void (*)(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
using MINIPORT_CANCEL_OID_REQUEST = void (*)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
using MINIPORT_DIRECT_OID_REQUEST = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID_REQUEST* OidRequest);
using MINIPORT_CANCEL_DIRECT_OID_REQUEST = void (*)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);

// Optional handler sets registered through NdisSetOptionalHandlers.
using MINIPORT_IDLE_NOTIFICATION = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext, BOOLEAN ForceIdle);
using MINIPORT_CANCEL_IDLE_NOTIFICATION = void (*)(NDIS_HANDLE MiniportAdapterContext);
using MINIPORT_ADD_DEVICE = NDIS_STATUS (*)(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext);
using MINIPORT_REMOVE_DEVICE = void (*)(NDIS_HANDLE MiniportAddDeviceContext);
using MINIPORT_FILTER_RESOURCE_REQUIREMENTS = NDIS_STATUS (*)(NDIS_HANDLE MiniportAddDeviceContext, IRP* Irp);
using MINIPORT_START_DEVICE = NDIS_STATUS (*)(NDIS_HANDLE MiniportAddDeviceContext, IRP* Irp);

// Field order must follow the handler types above. NdisMRegisterMiniportDriver copies only the
// slots the revision carries. A revision-1 record of 72 bytes ends at CancelOidRequestHandler, so
// the two direct-OID slots are not read from it.
struct NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    MINIPORT_SET_OPTIONS SetOptionsHandler;
    MINIPORT_INITIALIZE InitializeHandlerEx;
    MINIPORT_HALT HaltHandlerEx;
    MINIPORT_UNLOAD UnloadHandler;
    MINIPORT_PAUSE PauseHandler;
    MINIPORT_RESTART RestartHandler;
    MINIPORT_OID_REQUEST OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG CheckForHangHandlerEx;
    MINIPORT_RESET ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST CancelOidRequestHandler;
    // Revision 2 only.
    MINIPORT_DIRECT_OID_REQUEST DirectOidRequestHandler;
    MINIPORT_CANCEL_DIRECT_OID_REQUEST CancelDirectOidRequestHandler;
};

// MiniportAddDeviceHandler registers a context through
// NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES. The remove, filter and start handlers receive
// that context, and initialize gets it through its init parameters.
struct NDIS_MINIPORT_PNP_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // 0x92 / 1 / 24
    MINIPORT_ADD_DEVICE MiniportAddDeviceHandler;
    MINIPORT_REMOVE_DEVICE MiniportRemoveDeviceHandler;
    MINIPORT_FILTER_RESOURCE_REQUIREMENTS MiniportFilterResourceRequirementsHandler;
    MINIPORT_START_DEVICE MiniportStartDeviceHandler;
    ULONG Flags;
};

// IdleNotificationHandler may pend the idle request. The miniport then confirms it with
// NdisMIdleNotificationConfirm and reports its end with NdisMIdleNotificationComplete.
struct NDIS_MINIPORT_SS_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // 0xB4 / 1 / 16
    ULONG Flags;
    MINIPORT_IDLE_NOTIFICATION IdleNotificationHandler;
    MINIPORT_CANCEL_IDLE_NOTIFICATION CancelIdleNotificationHandler;
};

// Any optional handler block; NDIS tells them apart by Header.Type.
struct NDIS_DRIVER_OPTIONAL_HANDLERS {
    NDIS_OBJECT_HEADER Header;
};

// Handed to InitializeHandlerEx, whose parameter list ends with a pointer to this record.
struct NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // 0x81 / 1
    ULONG Flags;
    NDIS_RESOURCE_LIST* AllocatedResources;  // bus resources of the device (null on buses without any)
    NDIS_HANDLE IMDeviceInstanceContext;
    NDIS_HANDLE MiniportAddDeviceContext;  // what AddDevice registered, passed through
    ULONG IfIndex;
    ULONG64 NetLuid;
    PVOID DefaultPortAuthStates;
    PVOID PciDeviceCustomProperties;
};
constexpr UCHAR NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 = 1;

// Each reason is a single bit, so several can be set at once.
enum NDIS_PAUSE_REASON : ULONG {
    NDIS_PAUSE_NDIS_INTERNAL = 0x1,
    NDIS_PAUSE_LOW_POWER = 0x2,
    NDIS_PAUSE_BIND_PROTOCOL = 0x4,
    NDIS_PAUSE_UNBIND_PROTOCOL = 0x8,
    NDIS_PAUSE_ATTACH_FILTER = 0x10,
    NDIS_PAUSE_DETACH_FILTER = 0x20,
    NDIS_PAUSE_FILTER_RESTART_STACK = 0x40,
    NDIS_PAUSE_MINIPORT_DEVICE_REMOVE = 0x80,
};

struct NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // 0x80 / 1
    ULONG Flags;
    // A mask of NDIS_PAUSE_REASON bits. For example, low power together with device removal gives
    // 0x2 | 0x80 = 0x82, so test bits rather than compare for equality.
    ULONG PauseReason;
};

struct NDIS_RESTART_ATTRIBUTES;
struct NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // 0x80 / 1
    PVOID FilterModuleNameList;
    NDIS_RESTART_ATTRIBUTES* RestartAttributes;
    ULONG BoundIfIndex;
    ULONG64 BoundIfNetluid;
    ULONG Flags;
};

struct NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;  // 0x80 / 1
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    // Sized at two pointers, so the record's length differs between 32-bit and 64-bit builds.
    UCHAR NdisReserved[2 * sizeof(PVOID)];
};
using NDIS_MINIPORT_DEVICE_PNP_EVENT_NOTIFICATION = NET_DEVICE_PNP_EVENT;

// --- Adapter attributes ------------------------------------------------------------------------------------------

// Registration attribute flags.
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE = 0x00000001;
// Each flag is one bit, ORed into AttributeFlags. For example, a bus-mastering hardware device
// sets 0x1 | 0x40 = 0x41.
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM = 0x00000002;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK = 0x00000004;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_NOT_CO_NDIS = 0x00000008;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_DO_NOT_BIND_TO_ALL_CO = 0x00000010;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND = 0x00000020;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER = 0x00000040;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_CONTROLS_DEFAULT_PORT = 0x00000080;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND = 0x00000100;

// The 20 bytes in the header comment trace as header 4 + context pointer 4 + three ULONGs 12, in
// the 32-bit layout. MiniportAdapterContext is the value later handed to every handler that takes
// a MiniportAdapterContext.
struct NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // 0x9E / 1 / 20
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    ULONG CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
};

struct NDIS_PNP_CAPABILITIES;
struct NDIS_PM_CAPABILITIES;
struct NDIS_RECEIVE_SCALE_CAPABILITIES;

// Revision 2 differs only by the trailing PowerManagementCapabilitiesEx pointer. A revision-1
// block leaves that slot unread.
struct NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // 0x9F / 1 or 2
    ULONG Flags;
    NDIS_MEDIUM MediaType;
    NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG LookaheadSize;
    NDIS_PNP_CAPABILITIES* PowerManagementCapabilities;  // 16 bytes when present
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    USHORT MacAddressLength;
    // Both arrays hold 32 bytes, but only the first MacAddressLength bytes of each are meaningful,
    // for example 6 for an Ethernet address.
    UCHAR PermanentMacAddress[32];
    UCHAR CurrentMacAddress[32];
    NDIS_RECEIVE_SCALE_CAPABILITIES* RecvScaleCapabilities;  // copied by its header size when present
    ULONG AccessType;
    ULONG DirectionType;
    ULONG ConnectionType;
    USHORT IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    NDIS_OID* SupportedOidList;
    // A length in bytes, not a count: a list of n OIDs is n * sizeof(NDIS_OID).
    ULONG SupportedOidListLength;  // bytes
    ULONG AutoNegotiationFlags;
    NDIS_PM_CAPABILITIES* PowerManagementCapabilitiesEx;  // copied by its header size when present (revision 2)
};
// Matches the asserted size of NDIS_PNP_CAPABILITIES, the number of bytes
// PowerManagementCapabilities points to.
constexpr ULONG NDIS_SIZEOF_PNP_CAPABILITIES = 16;

// The handle placed here is what the PnP handlers later receive as MiniportAddDeviceContext.
struct NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // 0xA4 / 1 / 12
    NDIS_HANDLE MiniportAddDeviceContext;
    ULONG Flags;
};

// Any attribute block; NDIS tells them apart by Header.Type.
struct NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
};

// --- Calls -------------------------------------------------------------------------------------------------------

// Copies the characteristics (the handler slots the revision carries), calls SetOptionsHandler and stores the handle.
NDIS_STATUS NTAPI NdisMRegisterMiniportDriver(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath,
                                              NDIS_HANDLE MiniportDriverContext,
                                              NDIS_MINIPORT_DRIVER_CHARACTERISTICS* MiniportDriverCharacteristics,
                                              NDIS_HANDLE* NdisMiniportDriverHandle);
// Undoes NdisMRegisterMiniportDriver for the handle that call stored.
void NTAPI NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);
// Records the block by its header type (selective-suspend or PnP characteristics).
NDIS_STATUS NTAPI NdisSetOptionalHandlers(NDIS_HANDLE NdisHandle, NDIS_DRIVER_OPTIONAL_HANDLERS* OptionalHandlers);
// Deep-copies the block during the call.
NDIS_STATUS NTAPI NdisMSetMiniportAttributes(NDIS_HANDLE MiniportAdapterHandle,
                                             NDIS_MINIPORT_ADAPTER_ATTRIBUTES* MiniportAttributes);

// Completes a pause whose handler returned pending. NdisMRestartComplete and NdisMResetComplete
// play the same role for restart and reset, carrying the final status.
void NTAPI NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle);
void NTAPI NdisMRestartComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
void NTAPI NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset);
// An unrecoverable hardware failure: NDIS pauses and halts the adapter (NdisHaltDeviceFailed) once no handler of
// the driver runs. At most DISPATCH_LEVEL.
NDIS_STATUS NTAPI NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle);

// Every out pointer may be null when the caller does not want it.
void NTAPI NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, DEVICE_OBJECT** PhysicalDeviceObject,
                                  DEVICE_OBJECT** FunctionalDeviceObject, DEVICE_OBJECT** NextDeviceObject,
                                  CM_RESOURCE_LIST** AllocatedResources,
                                  CM_RESOURCE_LIST** AllocatedResourcesTranslated);

// Selective suspend: the miniport confirms the idle request it pended, and reports its end.
void NTAPI NdisMIdleNotificationConfirm(NDIS_HANDLE MiniportAdapterHandle, NDIS_DEVICE_POWER_STATE IdlePowerState);
// Reports that the idle period begun by IdleNotificationHandler has ended.
void NTAPI NdisMIdleNotificationComplete(NDIS_HANDLE MiniportAdapterHandle);

}  // extern "C"
