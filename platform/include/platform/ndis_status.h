// Status indications, the link-state record they carry most often, and error-log entries.
#pragma once

#include <cstddef>

#include "platform/types.h"

extern "C" {

// The revision and size that go into the Header of the NDIS_STATUS_INDICATION handed to
// NdisMIndicateStatusEx.
constexpr UCHAR NDIS_STATUS_INDICATION_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 = 68;

// StatusBuffer points at StatusBufferSize bytes whose layout depends on StatusCode; for
// NDIS_STATUS_LINK_STATE it is an NDIS_LINK_STATE as declared below.
struct NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;  // 0x98 / 1 / 68
    NDIS_HANDLE SourceHandle;   // the miniport adapter handle
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
};

// Copies the status buffer during the call.
void NTAPI NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS_INDICATION* StatusIndication);

using NDIS_ERROR_CODE = ULONG;
// The values follow as ULONG arguments.
void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...);

// Values for NDIS_LINK_STATE::PauseFunctions, which holds them as a plain ULONG; SendAndReceive
// (3) equals SendOnly (1) OR ReceiveOnly (2).
enum NDIS_SUPPORTED_PAUSE_FUNCTIONS : ULONG {
    NdisPauseFunctionsUnsupported = 0,
    NdisPauseFunctionsSendOnly = 1,
    NdisPauseFunctionsReceiveOnly = 2,
    NdisPauseFunctionsSendAndReceive = 3,
    NdisPauseFunctionsUnknown = 4,
};

// NDIS_STATUS_LINK_STATE buffer and OID_GEN_LINK_STATE answer: 0x80 / 1 / 40, a byte layout.
constexpr UCHAR NDIS_LINK_STATE_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_LINK_STATE_REVISION_1 = 40;
struct NDIS_LINK_STATE {
    NDIS_OBJECT_HEADER Header;
    // These fields are plain ULONGs rather than the enum types, so the record keeps the fixed byte
    // layout that the asserts below check.
    ULONG MediaConnectState;  // NDIS_MEDIA_CONNECT_STATE
    ULONG MediaDuplexState;   // NDIS_MEDIA_DUPLEX_STATE
    // Reserved pads the record to offset 16, so the two 8-byte speeds fall on 8-byte boundaries,
    // as asserted.
    ULONG Reserved;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG PauseFunctions;
    ULONG AutoNegotiationFlags;
};
// Any added, removed or reordered field fails to compile here instead of silently shifting the
// offsets a reader of the buffer depends on.
static_assert(sizeof(NDIS_LINK_STATE) == NDIS_SIZEOF_LINK_STATE_REVISION_1);
static_assert(offsetof(NDIS_LINK_STATE, MediaConnectState) == 4);
static_assert(offsetof(NDIS_LINK_STATE, MediaDuplexState) == 8);
static_assert(offsetof(NDIS_LINK_STATE, XmitLinkSpeed) == 16);
static_assert(offsetof(NDIS_LINK_STATE, RcvLinkSpeed) == 24);
static_assert(offsetof(NDIS_LINK_STATE, PauseFunctions) == 32);
static_assert(offsetof(NDIS_LINK_STATE, AutoNegotiationFlags) == 36);

// Bits for AutoNegotiationFlags. Each one marks that the matching field was negotiated, and they
// combine; for example, both speeds negotiated gives 0x3.
constexpr ULONG NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED = 0x00000001;
constexpr ULONG NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED = 0x00000002;
constexpr ULONG NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED = 0x00000004;
constexpr ULONG NDIS_LINK_STATE_PAUSE_FUNCTIONS_AUTO_NEGOTIATED = 0x00000008;

}  // extern "C"
