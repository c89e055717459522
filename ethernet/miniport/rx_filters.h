// Receive filters and queue steering.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"
