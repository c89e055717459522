// The platform headers' side of the conformance check, in the order of the shared-name list.
#pragma once

#include <span>

#include "windows/conformance.h"

namespace conformance {
std::span<const PlatformEntry> platform_values();
}
