// Host side of processor information: the topology a test gives the machine's processors.
#pragma once

#include <optional>
#include <string_view>

#include "host/machine.h"

namespace host {

// What NdisGetProcessorInformation and the group routines report. Unset counts follow the machine's processors.
struct ProcessorTopology : Facility {
    static constexpr std::string_view kFacilityName = "processors";
    static ProcessorTopology& current() { return Machine::current().facility<ProcessorTopology>(); }

    std::optional<ULONG> cores;              // NumCores
    ULONG hyper_threads_per_core = 1;        // MaxHyperThreadingCpusPerCore
    std::optional<ULONG> rss_processors;     // RssNumProcs
    ULONG rss_base_processor = 0;
    USHORT groups = 1;                       // active processor groups
    std::optional<ULONG> processors_per_group;
    bool rss_information_fails = false;      // NdisGetRssProcessorInformation answers a failure

    ULONG core_count() const { return cores.value_or(Machine::current().processor_count()); }
    ULONG rss_count() const { return rss_processors.value_or(Machine::current().processor_count()); }
    ULONG group_size() const { return processors_per_group.value_or(Machine::current().processor_count()); }
};

}  // namespace host
