// Interrupt request levels and the simulated processors they belong to.
#pragma once

#include "platform/types.h"

extern "C" {

using KIRQL = UCHAR;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL = 5;   // interrupt service routines and interrupt synchronisation
constexpr KIRQL HIGH_LEVEL = 31;    // bug-check callbacks

struct PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
};

KIRQL NTAPI KeGetCurrentIrql();
void NTAPI KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);
void NTAPI KeLowerIrql(KIRQL new_irql);
KIRQL NTAPI KeRaiseIrqlToDpcLevel();
ULONG NTAPI KeGetCurrentProcessorNumber();
ULONG NTAPI KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number);
ULONG NTAPI KeQueryActiveProcessorCount(KAFFINITY* active_processors);
ULONG NTAPI KeQueryActiveProcessorCountEx(USHORT group_number);
USHORT NTAPI KeQueryActiveGroupCount();

}  // extern "C"
