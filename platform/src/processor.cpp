// Processor information and the processor-group routines, from the machine's processors and the test's topology.
#include "platform/processor.h"

#include <algorithm>
#include <cstring>

#include "checks.h"
#include "host/processors_host.h"
#include "host/routines_host.h"

using host::Machine;
using host::ProcessorTopology;

// Validates the caller's header before consulting the fault plan, then zeroes the whole record and
// fills a single-socket view of the test's topology.
NDIS_STATUS NdisGetProcessorInformation(NDIS_SYSTEM_PROCESSOR_INFO* info) {
    constexpr const char* kCall = "NdisGetProcessorInformation";
    Machine& machine = Machine::current();
    if (info == nullptr || info->Header.Type != 0x80 || info->Header.Revision < NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1 ||
        info->Header.Size < NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1) {
        machine.violation(kCall, "record header is not type 0x80 revision 1 size 552");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    const ProcessorTopology& topology = ProcessorTopology::current();
    // The header is saved across the memset, so the caller's type, revision and size come back
    // unchanged.
    const NDIS_OBJECT_HEADER header = info->Header;
    std::memset(info, 0, sizeof(*info));
    info->Header = header;
    // With one socket, every core is on it, so the core count and cores-per-socket are the same.
    info->NumSockets = 1;
    info->NumCores = topology.core_count();
    info->NumCoresPerSocket = topology.core_count();
    info->MaxHyperThreadingCpusPerCore = topology.hyper_threads_per_core;
    info->RssBaseCpu = topology.rss_base_processor;
    info->RssNumProcs = topology.rss_count();
    // At most kMaximumProcessorsPerGroupInfo entries are filled; any further entries stay zero.
    const ULONG processors = std::min(machine.processor_count(), kMaximumProcessorsPerGroupInfo);
    for (ULONG p = 0; p < processors; ++p) {
        NDIS_PROCESSOR_INFO& entry = info->ProcessorInfo[p];
        entry.CpuNumber = p;
        // With 2 hyper-threads per core, processor 5 gets core 2 and thread 1. A count of 0 makes
        // each processor its own core with thread 0.
        entry.CoreId = topology.hyper_threads_per_core == 0 ? p : p / topology.hyper_threads_per_core;
        entry.HyperThreadID = topology.hyper_threads_per_core == 0 ? 0 : p % topology.hyper_threads_per_core;
    }
    return NDIS_STATUS_SUCCESS;
}

// Two-call pattern: a null record or a *size that is too small gets the needed size written back
// with NDIS_STATUS_BUFFER_TOO_SHORT.
NDIS_STATUS NdisGetRssProcessorInformation(NDIS_HANDLE ndis_handle, NDIS_RSS_PROCESSOR_INFO* info, SIZE_T* size) {
    constexpr const char* kCall = "NdisGetRssProcessorInformation";
    (void)ndis_handle;
    // Only a null size and the topology's forced failure are checked before sizing; the handle is
    // ignored.
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return NDIS_STATUS_FAILURE;
    if (size == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    const ProcessorTopology& topology = ProcessorTopology::current();
    if (topology.rss_information_fails) return NDIS_STATUS_FAILURE;
    const ULONG count = topology.rss_count();
    // The fixed record is followed by one entry per RSS processor. For example, 4 processors need
    // the record size plus four entry sizes.
    const SIZE_T needed = sizeof(NDIS_RSS_PROCESSOR_INFO) + count * sizeof(NDIS_RSS_PROCESSOR);
    if (info == nullptr || *size < needed) {
        *size = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The full needed span is zeroed, entries included, before any field is set.
    std::memset(info, 0, needed);
    info->Header = {0x80, NDIS_RSS_PROCESSOR_INFO_REVISION_1, static_cast<USHORT>(sizeof(NDIS_RSS_PROCESSOR_INFO))};
    info->RssBaseProcessor.Number = static_cast<UCHAR>(topology.rss_base_processor);
    info->MaxNumRssProcessors = count;
    info->RssProcessorArrayOffset = sizeof(NDIS_RSS_PROCESSOR_INFO);
    info->RssProcessorCount = count;
    info->RssProcessorEntrySize = sizeof(NDIS_RSS_PROCESSOR);
    // Entries start right after the fixed record, matching the RssProcessorArrayOffset written
    // above.
    auto* entries = reinterpret_cast<NDIS_RSS_PROCESSOR*>(reinterpret_cast<UCHAR*>(info) + sizeof(*info));
    // Processors are numbered consecutively from the RSS base, truncated to UCHAR.
    for (ULONG i = 0; i < count; ++i) entries[i].ProcNum.Number = static_cast<UCHAR>(topology.rss_base_processor + i);
    *size = needed;
    return NDIS_STATUS_SUCCESS;
}

ULONG NdisCurrentProcessorIndex() { return Machine::current().current_processor(); }

ULONG NdisCurrentGroupAndProcessor(PROCESSOR_NUMBER* processor_number) {
    const ULONG index = Machine::current().current_processor();
    // The group is always 0, and the index is truncated to UCHAR in the record but returned whole.
    if (processor_number != nullptr) *processor_number = PROCESSOR_NUMBER{0, static_cast<UCHAR>(index), 0};
    return index;
}

USHORT NdisActiveGroupCount() { return ProcessorTopology::current().groups; }

ULONG NdisGroupActiveProcessorCount(USHORT group) {
    const ProcessorTopology& topology = ProcessorTopology::current();
    // Every active group reports the same size; a group number past the last one reports 0.
    return group < topology.groups ? topology.group_size() : 0;
}

namespace {
// These registrations make the routines findable by name.
const host::RoutineRegistration kRssInfo("NdisGetRssProcessorInformation",
                                         reinterpret_cast<void*>(&NdisGetRssProcessorInformation));
const host::RoutineRegistration kProcessorIndex("NdisCurrentProcessorIndex",
                                                reinterpret_cast<void*>(&NdisCurrentProcessorIndex));
const host::RoutineRegistration kGroupAndProcessor("NdisCurrentGroupAndProcessor",
                                                   reinterpret_cast<void*>(&NdisCurrentGroupAndProcessor));
const host::RoutineRegistration kActiveGroupCount("NdisActiveGroupCount",
                                                  reinterpret_cast<void*>(&NdisActiveGroupCount));
const host::RoutineRegistration kGroupProcessorCount("NdisGroupActiveProcessorCount",
                                                     reinterpret_cast<void*>(&NdisGroupActiveProcessorCount));
}  // namespace
