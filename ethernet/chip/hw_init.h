// The hardware initialisation sequence run after every reset, and the clock-management and indexed registers.
#pragma once

#include "common/adapter.h"

// 0 on success; 1 when the buffer manager does not start; 2 when the queue reset does not clear.
constexpr ULONG HW_INIT_BUFFER_MANAGER = 1;
constexpr ULONG HW_INIT_QUEUE_RESET = 2;

ULONG hw_init(AdapterContext* ctx);
void power_unit_setup(AdapterContext* ctx);
void power_unit_link_clock_setup(AdapterContext* ctx);
ULONG read_indexed_register(AdapterContext* ctx, ULONG n);
void indexed_register_write(AdapterContext* ctx, ULONG n, ULONG value);
bool indexed_register_handshake(AdapterContext* ctx, ULONG n, ULONG value);
