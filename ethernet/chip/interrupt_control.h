// Interrupt control: enabling and disabling the chip's interrupts.
#pragma once

#include "miniport/adapter.h"

void enable_interrupts(AdapterContext* ctx);
void disable_interrupts(AdapterContext* ctx);
