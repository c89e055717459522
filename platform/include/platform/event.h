// Kernel and NDIS events; a PASSIVE-level wait runs the machine's scheduler until the event is set.
#pragma once

#include "platform/types.h"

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

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
LONG KeResetEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
// timeout: null waits without limit; negative is relative, in 100-ns units. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER* timeout);

void NdisInitializeEvent(NDIS_EVENT* event);
void NdisSetEvent(NDIS_EVENT* event);
void NdisResetEvent(NDIS_EVENT* event);
// milliseconds 0 waits without limit. Returns TRUE when the event was set.
BOOLEAN NdisWaitEvent(NDIS_EVENT* event, ULONG milliseconds);
