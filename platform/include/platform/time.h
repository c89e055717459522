// One virtual clock behind system time, tick count, performance counter, stalls and sleeps.
#pragma once

#include "platform/types.h"

void KeQuerySystemTime(LARGE_INTEGER* current_time);        // 100-ns units since the time origin
void KeQuerySystemTimePrecise(LARGE_INTEGER* current_time);
void KeQueryTickCount(LARGE_INTEGER* tick_count);            // ticks of KeQueryTimeIncrement() each
ULONG KeQueryTimeIncrement();                                // 100-ns units per tick (156,250 = 15.625 ms)
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);
ULONGLONG KeQueryInterruptTime();
void KeStallExecutionProcessor(ULONG microseconds);          // busy wait: advances the clock, devices step
void NdisStallExecution(ULONG microseconds);
void NdisMSleep(ULONG microseconds);                          // PASSIVE only: advances the clock, runs due events
void NdisGetCurrentSystemTime(LARGE_INTEGER* current_time);
NTSTATUS KeDelayExecutionThread(UCHAR wait_mode, BOOLEAN alertable, LARGE_INTEGER* interval);
