// Kernel and NDIS events; a PASSIVE-level wait runs the machine's scheduler until the event is set.
#pragma once

#include "platform/types.h"

extern "C" {

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE : UCHAR { KernelMode = 0, UserMode = 1 };

struct KEVENT {
    LONG signaled;
    EVENT_TYPE type;
    ULONG magic;
};

struct NDIS_EVENT {
    KEVENT Event;
};

void NTAPI KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG NTAPI KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void NTAPI KeClearEvent(KEVENT* event);
LONG NTAPI KeResetEvent(KEVENT* event);
LONG NTAPI KeReadStateEvent(KEVENT* event);
// timeout: null waits without limit; negative is relative, in 100-ns units. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                     LARGE_INTEGER* timeout);

void NTAPI NdisInitializeEvent(NDIS_EVENT* event);
void NTAPI NdisSetEvent(NDIS_EVENT* event);
void NTAPI NdisResetEvent(NDIS_EVENT* event);
// milliseconds 0 waits without limit. Returns TRUE when the event was set.
BOOLEAN NTAPI NdisWaitEvent(NDIS_EVENT* event, ULONG milliseconds);

}  // extern "C"
