// Registry keywords: the keyword table, its defaults and the settings derived from several keywords.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"
