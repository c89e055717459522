// Virtual machine queues.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"
