// One virtual clock behind system time, tick count, performance counter, stalls and sleeps.
#pragma once

#include "platform/types.h"

extern "C" {

void NTAPI KeQuerySystemTime(LARGE_INTEGER* current_time);   // 100-ns units since the time origin
void NTAPI KeQuerySystemTimePrecise(LARGE_INTEGER* current_time);
void NTAPI KeQueryTickCount(LARGE_INTEGER* tick_count);      // ticks of KeQueryTimeIncrement() each
ULONG NTAPI KeQueryTimeIncrement();                          // 100-ns units per tick (156,250 = 15.625 ms)
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(LARGE_INTEGER* frequency);
ULONGLONG NTAPI KeQueryInterruptTime();
void NTAPI KeStallExecutionProcessor(ULONG microseconds);    // busy wait: advances the clock, devices step
void NTAPI NdisStallExecution(ULONG microseconds);
void NTAPI NdisMSleep(ULONG microseconds);                   // PASSIVE only: advances the clock, runs due events
void NTAPI NdisGetCurrentSystemTime(LARGE_INTEGER* current_time);
NTSTATUS NTAPI KeDelayExecutionThread(UCHAR wait_mode, BOOLEAN alertable, LARGE_INTEGER* interval);

}  // extern "C"
