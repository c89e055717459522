// Spin locks: plain, DPC-level, in-stack queued and NDIS; each raises the holder to DISPATCH_LEVEL and is checked.
#pragma once

#include "platform/irql.h"

extern "C" {

// The stand-in keeps the owner inside the lock word so double acquisition and foreign release are caught.
// Trivial on purpose: driver records holding locks are zeroed and copied as plain memory.
struct KSPIN_LOCK {
    ULONG_PTR owner;  // processor number + 1 while held, 0 when free
    ULONG magic;      // set by KeInitializeSpinLock
    // The stand-in's own bookkeeping, in what would be padding: taken as an in-stack queued lock; acquisitions
    // that would have spun forever, taken over to go on.
    UCHAR queued;
    UCHAR reserved;
    USHORT deadlocked_holds;
};

struct KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK* LockQueue;
    KIRQL OldIrql;
};

struct NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
};

void NTAPI KeInitializeSpinLock(KSPIN_LOCK* lock);
void NTAPI KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);
KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
void NTAPI KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql);
void NTAPI KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void NTAPI KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);
void NTAPI KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle);
void NTAPI KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle);
void NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle);
void NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* handle);
BOOLEAN NTAPI KeTestSpinLock(KSPIN_LOCK* lock);
BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);

void NTAPI NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock);
void NTAPI NdisFreeSpinLock(NDIS_SPIN_LOCK* lock);
void NTAPI NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NTAPI NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock);
void NTAPI NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NTAPI NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock);

}  // extern "C"
