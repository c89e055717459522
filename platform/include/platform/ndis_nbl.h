// NET_BUFFER_LIST, NET_BUFFER and MDL: their pools, the per-list information slots, sends and receive indications.
#pragma once

#include "platform/event.h"
#include "platform/pool.h"
#include "platform/types.h"

extern "C" {

// --- MDL ---------------------------------------------------------------------------------------------------------

constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr USHORT MDL_PARTIAL = 0x0010;

// Describes one virtually contiguous piece of a frame. StartVa + ByteOffset is the piece's address.
struct MDL {
    MDL* Next;
    SHORT Size;
    USHORT MdlFlags;
    PVOID MappedSystemVa;  // valid when MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL is set
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

extern "C++" {  // the kit's macros: no exported names
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<UCHAR*>(mdl->StartVa) + mdl->ByteOffset; }
inline MDL*& NDIS_MDL_LINKAGE(MDL* mdl) { return mdl->Next; }
inline void NdisGetNextMdl(MDL* current, MDL** next) { *next = current->Next; }
}  // extern "C++"

// Maps the described pages into system space; null when the mapping fails (fault plan call
// "MmMapLockedPagesSpecifyCache"). On success the MDL carries MDL_MAPPED_TO_SYSTEM_VA.
PVOID NTAPI MmMapLockedPagesSpecifyCache(MDL* MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                         ULONG Priority);

extern "C++" {  // the kit's macros: no exported names
inline PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority) {
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

inline void NdisQueryMdl(MDL* mdl, PVOID* virtual_address, ULONG* length, ULONG priority) {
    *virtual_address = MmGetSystemAddressForMdlSafe(mdl, priority);
    *length = mdl->ByteCount;
}
}  // extern "C++"

// An MDL over non-paged memory the caller owns (already mapped). Null on failure (fault plan call "NdisAllocateMdl").
MDL* NTAPI NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Length);
void NTAPI NdisFreeMdl(MDL* Mdl);
void NTAPI IoFreeMdl(MDL* Mdl);

// --- NET_BUFFER --------------------------------------------------------------------------------------------------

struct NET_BUFFER_SHARED_MEMORY;

// One frame: DataLength bytes starting DataOffset bytes into the MDL chain.
struct NET_BUFFER {
    NET_BUFFER* Next;
    MDL* CurrentMdl;
    ULONG CurrentMdlOffset;
    ULONG DataLength;
    MDL* MdlChain;
    ULONG DataOffset;
    PVOID ProtocolReserved[6];
    PVOID MiniportReserved[4];
    NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
    NET_BUFFER_SHARED_MEMORY* SharedMemoryInfo;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
};

extern "C++" {  // the kit's macros: no exported names
inline NET_BUFFER*& NET_BUFFER_NEXT_NB(NET_BUFFER* nb) { return nb->Next; }
inline MDL*& NET_BUFFER_FIRST_MDL(NET_BUFFER* nb) { return nb->MdlChain; }
inline MDL*& NET_BUFFER_CURRENT_MDL(NET_BUFFER* nb) { return nb->CurrentMdl; }
inline ULONG& NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER* nb) { return nb->CurrentMdlOffset; }
inline ULONG& NET_BUFFER_DATA_LENGTH(NET_BUFFER* nb) { return nb->DataLength; }
inline ULONG& NET_BUFFER_DATA_OFFSET(NET_BUFFER* nb) { return nb->DataOffset; }
inline PVOID* NET_BUFFER_MINIPORT_RESERVED(NET_BUFFER* nb) { return nb->MiniportReserved; }
}  // extern "C++"

// --- NET_BUFFER_LIST ---------------------------------------------------------------------------------------------

enum NDIS_NET_BUFFER_LIST_INFO : ULONG {
    TcpIpChecksumNetBufferListInfo = 0,
    IPsecOffloadV1NetBufferListInfo,
    TcpLargeSendNetBufferListInfo,
    ClassificationHandlePacketInfo,
    Ieee8021QNetBufferListInfo,
    NetBufferListCancelId,
    MediaSpecificInformation,
    NetBufferListFrameType,
    NetBufferListProtocolId,
    NetBufferListHashValue,
    NetBufferListHashInfo,
    WfpNetBufferListInfo,
    IPsecOffloadV2NetBufferListInfo,
    IPsecOffloadV2TunnelNetBufferListInfo,
    IPsecOffloadV2HeaderNetBufferListInfo,
    NetBufferListCorrelationId,
    NetBufferListFilteringInfo,
    MediaSpecificInformationEx,
    NblOriginalInterfaceIfIndex,
    MaxNetBufferListInfo
};

struct NET_BUFFER_LIST_CONTEXT;

// NBL flags NDIS defines; the rest of the word belongs to protocols and miniports.
constexpr ULONG NDIS_NBL_FLAGS_HD_SPLIT = 0x00000100;

struct NET_BUFFER_LIST {
    NET_BUFFER_LIST* Next;
    NET_BUFFER* FirstNetBuffer;
    NET_BUFFER_LIST_CONTEXT* Context;
    NET_BUFFER_LIST* ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;  // the pool the list came from (null for lists NDIS hands down)
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;
    LONG ChildRefCount;  // live fragment lists made from this one
    ULONG Flags;
    NDIS_STATUS Status;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};

extern "C++" {  // the kit's macros: no exported names
inline NET_BUFFER_LIST*& NET_BUFFER_LIST_NEXT_NBL(NET_BUFFER_LIST* nbl) { return nbl->Next; }
inline NET_BUFFER*& NET_BUFFER_LIST_FIRST_NB(NET_BUFFER_LIST* nbl) { return nbl->FirstNetBuffer; }
inline NDIS_STATUS& NET_BUFFER_LIST_STATUS(NET_BUFFER_LIST* nbl) { return nbl->Status; }
inline ULONG& NET_BUFFER_LIST_FLAGS(NET_BUFFER_LIST* nbl) { return nbl->Flags; }
inline PVOID* NET_BUFFER_LIST_MINIPORT_RESERVED(NET_BUFFER_LIST* nbl) { return nbl->MiniportReserved; }
inline PVOID& NET_BUFFER_LIST_INFO(NET_BUFFER_LIST* nbl, NDIS_NET_BUFFER_LIST_INFO id) {
    return nbl->NetBufferListInfo[id];
}
}  // extern "C++"

// Checksum offload (TcpIpChecksumNetBufferListInfo): Transmit on sends, Receive on indications.
struct NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG IsIPv4 : 1;
            ULONG IsIPv6 : 1;
            ULONG TcpChecksum : 1;
            ULONG UdpChecksum : 1;
            ULONG IpHeaderChecksum : 1;
            ULONG Reserved : 11;
            ULONG TcpHeaderOffset : 10;
        } Transmit;
        struct {
            ULONG TcpChecksumFailed : 1;     // 0x1
            ULONG UdpChecksumFailed : 1;     // 0x2
            ULONG IpChecksumFailed : 1;      // 0x4
            ULONG TcpChecksumSucceeded : 1;  // 0x8
            ULONG UdpChecksumSucceeded : 1;  // 0x10
            ULONG IpChecksumSucceeded : 1;   // 0x20
            ULONG Loopback : 1;
            ULONG Reserved : 25;
        } Receive;
        PVOID Value;
    };
};
constexpr ULONG NDIS_CHECKSUM_RECEIVE_TCP_FAILED = 0x01;
constexpr ULONG NDIS_CHECKSUM_RECEIVE_UDP_FAILED = 0x02;
constexpr ULONG NDIS_CHECKSUM_RECEIVE_IP_FAILED = 0x04;
constexpr ULONG NDIS_CHECKSUM_RECEIVE_TCP_SUCCEEDED = 0x08;
constexpr ULONG NDIS_CHECKSUM_RECEIVE_UDP_SUCCEEDED = 0x10;
constexpr ULONG NDIS_CHECKSUM_RECEIVE_IP_SUCCEEDED = 0x20;

// Large send (TcpLargeSendNetBufferListInfo): MSS bits 0-19, TCP header offset bits 20-29, type bit 30,
// IP version bit 31 (version 2). On completion the miniport writes the completion word.
struct NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG Unused : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } Transmit;
        struct {
            ULONG MSS : 20;
            ULONG TcpHeaderOffset : 10;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV1Transmit;
        struct {
            ULONG TcpPayload : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV1TransmitComplete;
        struct {
            ULONG MSS : 20;
            ULONG TcpHeaderOffset : 10;
            ULONG Type : 1;
            ULONG IPVersion : 1;
        } LsoV2Transmit;
        struct {
            ULONG Reserved : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV2TransmitComplete;
        PVOID Value;
    };
};
constexpr ULONG NDIS_TCP_LARGE_SEND_OFFLOAD_V1_TYPE = 0;
constexpr ULONG NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE = 1;
constexpr ULONG NDIS_TCP_LARGE_SEND_OFFLOAD_IPv4 = 0;
constexpr ULONG NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6 = 1;

// 802.1Q (Ieee8021QNetBufferListInfo): UserPriority bits 0-2, VlanId bits 4-15; the wireless form carries the
// WMM priority in bits 16-18.
struct NDIS_NET_BUFFER_LIST_8021Q_INFO {
    union {
        struct {
            ULONG UserPriority : 3;
            ULONG CanonicalFormatId : 1;
            ULONG VlanId : 12;
            ULONG Reserved : 16;
        } TagHeader;
        struct {
            ULONG UserPriority : 3;
            ULONG CanonicalFormatId : 1;
            ULONG VlanId : 12;
            ULONG WMMInfo : 3;
            ULONG Reserved : 13;
        } WLanTagHeader;
        PVOID Value;
    };
};

// IPsec version 1 (IPsecOffloadV1NetBufferListInfo): the send side carries the offload handle; the receive side
// reports crypto-done in bit 1 and the crypto status in bits 16-31.
struct NDIS_IPSEC_OFFLOAD_V1_NET_BUFFER_LIST_INFO {
    union {
        struct {
            NDIS_HANDLE OffloadHandle;
        } Transmit;
        struct {
            ULONG SaDeleteReq : 1;
            ULONG CryptoDone : 1;
            ULONG NextCryptoDone : 1;
            ULONG Pad : 13;
            ULONG CryptoStatus : 16;
        } Receive;
        PVOID Value;
    };
};

// Receive filtering (NetBufferListFilteringInfo): queue id in the low 16 bits, filter id in the high 16 bits.
struct NDIS_NET_BUFFER_LIST_FILTERING_INFO {
    union {
        struct {
            USHORT QueueId;
            USHORT FilterId;
        } FilteringInfo;
        PVOID Value;
    };
};

// RSS hash: the value is a 32-bit word; the information word has the function in bits 0-7, the type in bits 8-23.
constexpr ULONG NDIS_HASH_FUNCTION_MASK = 0x000000FF;
constexpr ULONG NDIS_HASH_TYPE_MASK = 0x00FFFF00;
constexpr ULONG NdisHashFunctionToeplitz = 0x00000001;
constexpr ULONG NDIS_HASH_IPV4 = 0x00000100;
constexpr ULONG NDIS_HASH_TCP_IPV4 = 0x00000200;
constexpr ULONG NDIS_HASH_IPV6 = 0x00000400;
constexpr ULONG NDIS_HASH_IPV6_EX = 0x00000800;
constexpr ULONG NDIS_HASH_TCP_IPV6 = 0x00001000;
constexpr ULONG NDIS_HASH_TCP_IPV6_EX = 0x00002000;

extern "C++" {  // the kit's macros: no exported names
inline ULONG NET_BUFFER_LIST_GET_HASH_VALUE(const NET_BUFFER_LIST* nbl) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(nbl->NetBufferListInfo[NetBufferListHashValue]));
}
inline void NET_BUFFER_LIST_SET_HASH_VALUE(NET_BUFFER_LIST* nbl, ULONG value) {
    nbl->NetBufferListInfo[NetBufferListHashValue] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value));
}
inline ULONG NET_BUFFER_LIST_GET_HASH_FUNCTION(const NET_BUFFER_LIST* nbl) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(nbl->NetBufferListInfo[NetBufferListHashInfo])) &
           NDIS_HASH_FUNCTION_MASK;
}
inline ULONG NET_BUFFER_LIST_GET_HASH_TYPE(const NET_BUFFER_LIST* nbl) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(nbl->NetBufferListInfo[NetBufferListHashInfo])) &
           NDIS_HASH_TYPE_MASK;
}
inline void NET_BUFFER_LIST_SET_HASH_FUNCTION(NET_BUFFER_LIST* nbl, ULONG function) {
    ULONG_PTR info = reinterpret_cast<ULONG_PTR>(nbl->NetBufferListInfo[NetBufferListHashInfo]);
    info = (info & ~static_cast<ULONG_PTR>(NDIS_HASH_FUNCTION_MASK)) | (function & NDIS_HASH_FUNCTION_MASK);
    nbl->NetBufferListInfo[NetBufferListHashInfo] = reinterpret_cast<PVOID>(info);
}
inline void NET_BUFFER_LIST_SET_HASH_TYPE(NET_BUFFER_LIST* nbl, ULONG type) {
    ULONG_PTR info = reinterpret_cast<ULONG_PTR>(nbl->NetBufferListInfo[NetBufferListHashInfo]);
    info = (info & ~static_cast<ULONG_PTR>(NDIS_HASH_TYPE_MASK)) | (type & NDIS_HASH_TYPE_MASK);
    nbl->NetBufferListInfo[NetBufferListHashInfo] = reinterpret_cast<PVOID>(info);
}

inline PVOID NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(const NET_BUFFER_LIST* nbl) {
    return nbl->NetBufferListInfo[NetBufferListCancelId];
}
inline void NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(NET_BUFFER_LIST* nbl, PVOID cancel_id) {
    nbl->NetBufferListInfo[NetBufferListCancelId] = cancel_id;
}

inline USHORT NET_BUFFER_LIST_RECEIVE_QUEUE_ID(const NET_BUFFER_LIST* nbl) {
    NDIS_NET_BUFFER_LIST_FILTERING_INFO info;
    info.Value = nbl->NetBufferListInfo[NetBufferListFilteringInfo];
    return info.FilteringInfo.QueueId;
}
inline USHORT NET_BUFFER_LIST_RECEIVE_FILTER_ID(const NET_BUFFER_LIST* nbl) {
    NDIS_NET_BUFFER_LIST_FILTERING_INFO info;
    info.Value = nbl->NetBufferListInfo[NetBufferListFilteringInfo];
    return info.FilteringInfo.FilterId;
}
}  // extern "C++"

// --- Pools and lists ---------------------------------------------------------------------------------------------

constexpr UCHAR NDIS_PROTOCOL_ID_DEFAULT = 0x00;
constexpr UCHAR NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 16;

struct NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // 0x80 / 1 / 16
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;  // each list comes with one NET_BUFFER
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
};

using NET_BUFFER_ALLOCATE_MDL_HANDLER = MDL* (*)(ULONG* BufferSize);
using NET_BUFFER_FREE_MDL_HANDLER = void (*)(MDL* Mdl);

// Null on failure (fault plan call "NdisAllocateNetBufferListPool", or the pool tag failing).
NDIS_HANDLE NTAPI NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, NET_BUFFER_LIST_POOL_PARAMETERS* Parameters);
void NTAPI NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);

// One list with one NET_BUFFER over MdlChain (which may be null). Null on failure.
NET_BUFFER_LIST* NTAPI NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                             USHORT ContextBackFill, MDL* MdlChain, ULONG DataOffset,
                                                             SIZE_T DataLength);
// A list without NET_BUFFERs. Null on failure.
NET_BUFFER_LIST* NTAPI NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill);
void NTAPI NdisFreeNetBufferList(NET_BUFFER_LIST* NetBufferList);

// Splits every NET_BUFFER of the original from StartOffset into pieces of at most MaximumLength bytes (0: no
// split); each piece shares the original's memory and has DataOffsetDelta bytes of fresh room in front of it.
NET_BUFFER_LIST* NTAPI NdisAllocateFragmentNetBufferList(NET_BUFFER_LIST* OriginalNetBufferList,
                                                         NDIS_HANDLE NetBufferListPool, NDIS_HANDLE NetBufferPool,
                                                         ULONG StartOffset, ULONG MaximumLength, ULONG DataOffsetDelta,
                                                         ULONG DataBackFill, ULONG AllocateFragmentFlags);
void NTAPI NdisFreeFragmentNetBufferList(NET_BUFFER_LIST* FragmentNetBufferList, ULONG DataOffsetDelta,
                                         ULONG FreeFragmentFlags);

// Copies up to BytesToCopy bytes between the data of two NET_BUFFERs; *BytesCopied tells how many moved.
NDIS_STATUS NTAPI NdisCopyFromNetBufferToNetBuffer(NET_BUFFER* Destination, ULONG DestinationOffset, ULONG BytesToCopy,
                                                   NET_BUFFER* Source, ULONG SourceOffset, ULONG* BytesCopied);

// A pointer to BytesNeeded contiguous bytes at the data start: into the MDL when they are contiguous there,
// else copied into Storage (when given). Null when the NET_BUFFER holds fewer bytes.
PVOID NTAPI NdisGetDataBuffer(NET_BUFFER* NetBuffer, ULONG BytesNeeded, PVOID Storage, ULONG AlignMultiple,
                              ULONG AlignOffset);
void NTAPI NdisAdvanceNetBufferDataStart(NET_BUFFER* NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                         NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler);
NDIS_STATUS NTAPI NdisRetreatNetBufferDataStart(NET_BUFFER* NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                                NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler);

// --- Sends and receives ------------------------------------------------------------------------------------------

constexpr ULONG NDIS_SEND_FLAGS_DISPATCH_LEVEL = 0x00000001;
constexpr ULONG NDIS_SEND_FLAGS_CHECK_FOR_LOOPBACK = 0x00000002;
constexpr ULONG NDIS_SEND_FLAGS_SINGLE_QUEUE = 0x00000004;
constexpr ULONG NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x00000001;
constexpr ULONG NDIS_SEND_COMPLETE_FLAGS_SINGLE_QUEUE = 0x00000002;
constexpr ULONG NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x00000001;
constexpr ULONG NDIS_RECEIVE_FLAGS_RESOURCES = 0x00000002;
constexpr ULONG NDIS_RECEIVE_FLAGS_SINGLE_ETHER_TYPE = 0x00000100;
constexpr ULONG NDIS_RECEIVE_FLAGS_SINGLE_VLAN = 0x00000200;
constexpr ULONG NDIS_RECEIVE_FLAGS_PERFECT_FILTERED = 0x00000400;
constexpr ULONG NDIS_RECEIVE_FLAGS_SINGLE_QUEUE = 0x00000800;
constexpr ULONG NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID = 0x00001000;
constexpr ULONG NDIS_RETURN_FLAGS_DISPATCH_LEVEL = 0x00000001;
constexpr ULONG NDIS_RETURN_FLAGS_SINGLE_QUEUE = 0x00000002;

constexpr ULONG NDIS_INDICATE_ALL_NBLS = 0xFFFFFFFF;
struct NDIS_RECEIVE_THROTTLE_PARAMETERS {
    ULONG MaxNblsToIndicate;
    ULONG MoreNblsPending;
};

// Hands sent lists back; each list's Status is its result. A list completed twice or never sent is refused.
void NTAPI NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, NET_BUFFER_LIST* NetBufferLists,
                                           ULONG SendCompleteFlags);
// Without NDIS_RECEIVE_FLAGS_RESOURCES the lists stay with NDIS until they come back through the miniport's
// ReturnNetBufferLists handler; with it, ownership returns when the call returns.
void NTAPI NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, NET_BUFFER_LIST* NetBufferLists,
                                              NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                              ULONG ReceiveFlags);

}  // extern "C"
