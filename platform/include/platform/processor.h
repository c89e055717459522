// Processor information for receive-side scaling, and the processor-group routines NDIS offers by name.
#pragma once

#include "platform/irql.h"
#include "platform/types.h"

extern "C" {

struct NDIS_PROCESSOR_INFO {
    ULONG CpuNumber;
    ULONG PhysicalPackageId;
    ULONG CoreId;
    ULONG HyperThreadID;
};

constexpr UCHAR NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1 = 1;
constexpr ULONG kMaximumProcessorsPerGroupInfo = 32;

// Header type 0x80, revision 1, size 552.
struct NDIS_SYSTEM_PROCESSOR_INFO {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG ProcessorVendor;
    ULONG NumSockets;
    ULONG NumCores;
    ULONG NumCoresPerSocket;
    ULONG MaxHyperThreadingCpusPerCore;
    ULONG RssBaseCpu;
    ULONG RssNumProcs;
    NDIS_PROCESSOR_INFO ProcessorInfo[kMaximumProcessorsPerGroupInfo];
    ULONG Reserved;
};
constexpr USHORT NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1 = 552;
static_assert(sizeof(NDIS_SYSTEM_PROCESSOR_INFO) == NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1);
static_assert(offsetof(NDIS_SYSTEM_PROCESSOR_INFO, RssNumProcs) == 32);

NDIS_STATUS NTAPI NdisGetProcessorInformation(NDIS_SYSTEM_PROCESSOR_INFO* system_processor_info);

// Optional routines (NDIS 6.20), looked up by name.
struct NDIS_RSS_PROCESSOR {
    PROCESSOR_NUMBER ProcNum;
    USHORT PreferenceIndex;
    USHORT Reserved;
};
constexpr UCHAR NDIS_RSS_PROCESSOR_INFO_REVISION_1 = 1;
struct NDIS_RSS_PROCESSOR_INFO {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PROCESSOR_NUMBER RssBaseProcessor;
    ULONG MaxNumRssProcessors;
    USHORT PreferredNumaNode;
    ULONG RssProcessorArrayOffset;
    ULONG RssProcessorCount;
    ULONG RssProcessorEntrySize;
};
// *size is the buffer size on entry and the size needed on return (NDIS_STATUS_BUFFER_TOO_SHORT when larger).
NDIS_STATUS NTAPI NdisGetRssProcessorInformation(NDIS_HANDLE ndis_handle, NDIS_RSS_PROCESSOR_INFO* rss_processor_info,
                                                 SIZE_T* size);
ULONG NTAPI NdisCurrentProcessorIndex();
ULONG NTAPI NdisCurrentGroupAndProcessor(PROCESSOR_NUMBER* processor_number);
USHORT NTAPI NdisActiveGroupCount();
ULONG NTAPI NdisGroupActiveProcessorCount(USHORT group);

}  // extern "C"
