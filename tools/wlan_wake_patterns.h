// The power-management OID records the wake scenarios arm the adapter with.
#pragma once

#include <vector>

#include "platform/types.h"

namespace tools {

// An NDIS_PM_WOL_PATTERN record (revision 1, 196 bytes) of the packet type with its pattern id; a bitmap pattern's
// mask and bytes follow it.
std::vector<UCHAR> wol_pattern_record(ULONG type, ULONG id);
// An NDIS_PM_PARAMETERS record (revision 2, 20 bytes) enabling the wake-pattern flags, no offload and no event.
std::vector<UCHAR> pm_parameters(ULONG pattern_flags);

}  // namespace tools
