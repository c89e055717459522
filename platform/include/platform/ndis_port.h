// NDIS ports a miniport allocates for its virtual MACs, and the PnP events that activate and deactivate them.
#pragma once

#include "platform/ndis_driver.h"
#include "platform/types.h"

extern "C" {

enum NDIS_PORT_TYPE : ULONG {
    NdisPortTypeUndefined = 0,
    NdisPortTypeBridge = 1,
    NdisPortTypeRasConnection = 2,
    NdisPortType8021xSupplicant = 3,
};
enum NDIS_PORT_CONTROL_STATE : ULONG {
    NdisPortControlStateUnknown = 0,
    NdisPortControlStateControlled = 1,
    NdisPortControlStateUncontrolled = 2,
};
enum NDIS_PORT_AUTHORIZATION_STATE : ULONG {
    NdisPortAuthorizationUnknown = 0,
    NdisPortAuthorized = 1,
    NdisPortUnauthorized = 2,
    NdisPortReauthorizing = 3,
};
enum NET_IF_DIRECTION_TYPE : ULONG {
    NET_IF_DIRECTION_SENDRECEIVE = 0,
    NET_IF_DIRECTION_SENDONLY = 1,
    NET_IF_DIRECTION_RECEIVEONLY = 2,
};

constexpr ULONG NDIS_PORT_CHAR_USE_DEFAULT_AUTH_SETTINGS = 0x00000001;
constexpr UCHAR NDIS_PORT_CHARACTERISTICS_REVISION_1 = 1;

struct NDIS_PORT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    ULONG Flags;
    NDIS_PORT_TYPE Type;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NET_IF_DIRECTION_TYPE Direction;
    NDIS_PORT_CONTROL_STATE SendControlState;
    NDIS_PORT_CONTROL_STATE RcvControlState;
    NDIS_PORT_AUTHORIZATION_STATE SendAuthorizationState;
    NDIS_PORT_AUTHORIZATION_STATE RcvAuthorizationState;
};
// Through RcvAuthorizationState; the record itself is padded to 64.
constexpr USHORT NDIS_SIZEOF_PORT_CHARACTERISTICS_REVISION_1 = 60;
static_assert(sizeof(NDIS_PORT_CHARACTERISTICS) == 64);

// The record a port-activation event carries: a list of ports.
struct NDIS_PORT {
    NDIS_PORT* Next;
    PVOID NdisReserved;
    PVOID MiniportReserved;
    PVOID ProtocolReserved;
    NDIS_PORT_CHARACTERISTICS PortCharacteristics;
};

enum NET_PNP_EVENT_CODE : ULONG {
    NetEventPortActivation = 10,
    NetEventPortDeactivation = 11,
};
struct NET_PNP_EVENT {
    NET_PNP_EVENT_CODE NetEvent;
    PVOID Buffer;
    ULONG BufferLength;
    ULONG_PTR NdisReserved[4];
    ULONG_PTR TransportReserved[4];
    ULONG_PTR TdiReserved[4];
    ULONG_PTR TdiClientReserved[4];
};
constexpr UCHAR NET_PNP_EVENT_NOTIFICATION_REVISION_1 = 1;
struct NET_PNP_EVENT_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NET_PNP_EVENT NetPnPEvent;
};

// Numbers from 1 up, the lowest free one; fails with NDIS_STATUS_RESOURCES under the fault plan call
// "NdisMAllocatePort". PASSIVE_LEVEL only.
NDIS_STATUS NTAPI NdisMAllocatePort(NDIS_HANDLE NdisMiniportHandle, NDIS_PORT_CHARACTERISTICS* PortCharacteristics);
// The port must be allocated and no longer active. PASSIVE_LEVEL only.
NDIS_STATUS NTAPI NdisMFreePort(NDIS_HANDLE NdisMiniportHandle, NDIS_PORT_NUMBER PortNumber);
// Port activation (a list of allocated, inactive ports) and deactivation (an array of active port numbers).
// PASSIVE_LEVEL only.
NDIS_STATUS NTAPI NdisMNetPnPEvent(NDIS_HANDLE MiniportAdapterHandle, NET_PNP_EVENT_NOTIFICATION* NetPnPEventNotification);

}  // extern "C"
