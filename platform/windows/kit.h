// What the Windows kit provides as macros and inline routines rather than exports, for the Windows images only:
// the compiler puts this in front of every driver source there. The stand-in keeps providing these by call.
#pragma once

#include <cstdarg>

#include "platform/interlocked.h"
#include "platform/io.h"
#include "platform/irql.h"
#include "platform/list_entry.h"
#include "platform/mmio.h"
#include "platform/ntstrsafe.h"
#include "platform/pool.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/usb.h"

extern "C" {

// Exported by the kernel image; the bounded printf routines at the end format through it.
int __cdecl _vsnprintf(char* buffer, SIZE_T count, const char* format, va_list arguments);  // ntoskrnl.exe

// ---- IRQL: the task-priority register on x64 ----
inline KIRQL NTAPI KeGetCurrentIrql() {
    ULONG64 irql;
    // The current IRQL is the value held in CR8.
    __asm__ volatile("mov %%cr8, %0" : "=r"(irql));
    return static_cast<KIRQL>(irql);
}
inline void NTAPI KeLowerIrql(KIRQL new_irql) {
    const ULONG64 irql = new_irql;
    // Sets CR8; the memory clobber keeps the compiler from moving memory accesses across the level
    // change.
    __asm__ volatile("mov %0, %%cr8" : : "r"(irql) : "memory");
}
inline void NTAPI KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
    *old_irql = KeGetCurrentIrql();
    // Raising and lowering are the same CR8 write; the old level is read first so the caller can
    // restore it later with KeLowerIrql.
    KeLowerIrql(new_irql);
}
inline KIRQL NTAPI KeRaiseIrqlToDpcLevel() {
    KIRQL old_irql;
    // Example: called at PASSIVE_LEVEL, it returns PASSIVE_LEVEL and leaves the processor at
    // DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    return old_irql;
}
// Passing null skips filling a processor-number structure; only the returned index is used.
inline ULONG NTAPI KeGetCurrentProcessorNumber() { return KeGetCurrentProcessorNumberEx(nullptr); }

// ---- Spin locks ----
inline void NTAPI KeInitializeSpinLock(KSPIN_LOCK* lock) { *lock = KSPIN_LOCK{}; }
// The IRQL from before the acquire lands in *old_irql for the matching release.
inline void NTAPI KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
    *old_irql = KeAcquireSpinLockRaiseToDpc(lock);
}

// ---- Interlocked operations: full barriers, as the compiler intrinsics give them ----
inline LONG NTAPI InterlockedIncrement(volatile LONG* target) {
    // Increment and decrement return the new value; exchange, add, or and and return the value
    // before the operation. Example: target 5, InterlockedIncrement gives 6, then
    // InterlockedExchangeAdd with 3 gives 6 and leaves 9.
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG NTAPI InterlockedDecrement(volatile LONG* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG NTAPI InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG NTAPI InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG NTAPI InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into comparand; on a match comparand
    // already equals it, so the result is always the prior value. Example: target 7, comparand 7,
    // exchange 9 returns 7 and stores 9; comparand 4 returns 7 and stores nothing.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG NTAPI InterlockedOr(volatile LONG* target, LONG value) {
    return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG NTAPI InterlockedAnd(volatile LONG* target, LONG value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 NTAPI InterlockedIncrement64(volatile LONG64* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 NTAPI InterlockedDecrement64(volatile LONG64* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 NTAPI InterlockedExchange64(volatile LONG64* target, LONG64 value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 NTAPI InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 NTAPI InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand) {
    // Same return rule as the 32-bit compare-exchange.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID NTAPI InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID NTAPI InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    // Same return rule for pointers.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- Time: the shared user page the kernel keeps current, and the HAL's stall ----
inline constexpr ULONG64 kit_user_shared_data = 0xFFFFF78000000000ULL;
inline ULONGLONG NTAPI KeQueryInterruptTime() {
    // Read through a volatile pointer so every call loads the page afresh instead of reusing an
    // earlier value.
    return *reinterpret_cast<volatile ULONG64*>(kit_user_shared_data + 0x08);
}
inline void NTAPI KeQuerySystemTime(LARGE_INTEGER* current_time) {
    // System time comes from the same page, read the same way.
    current_time->QuadPart = *reinterpret_cast<volatile LONG64*>(kit_user_shared_data + 0x14);
}
// Delegates to the HAL's busy wait for the given microseconds.
inline void NTAPI NdisStallExecution(ULONG microseconds) { KeStallExecutionProcessor(microseconds); }

// ---- Memory ----
inline void NTAPI RtlZeroMemory(void* destination, SIZE_T length) { __builtin_memset(destination, 0, length); }
inline void NTAPI RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
    // Copy uses memcpy, so the ranges must not overlap; RtlMoveMemory uses memmove and allows
    // overlap.
    __builtin_memcpy(destination, source, length);
}
inline void NTAPI RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
    __builtin_memmove(destination, source, length);
}
inline void NTAPI RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    __builtin_memset(destination, fill, length);
}
inline void NTAPI NdisZeroMemory(void* destination, SIZE_T length) { RtlZeroMemory(destination, length); }
// The Ndis forms forward to the Rtl ones, so NdisMoveMemory also copies with memcpy.
inline void NTAPI NdisMoveMemory(void* destination, const void* source, SIZE_T length) {
    RtlCopyMemory(destination, source, length);
}
inline void NTAPI NdisFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    RtlFillMemory(destination, length, fill);
}
inline ULONG NTAPI NdisEqualMemory(const void* a, const void* b, SIZE_T length) {
    // RtlCompareMemory returns how many leading bytes match, so only a full match gives 1; a zero
    // length gives 1.
    return RtlCompareMemory(a, b, length) == length ? 1 : 0;
}

// ---- Registers: volatile accesses; a write is fenced so it reaches the device before what follows ----
inline UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* reg) { return *reg; }
// Reads are plain volatile loads with no fence.
inline USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* reg) { return *reg; }
inline ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* reg) { return *reg; }
inline void NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    *reg = value;
    // The locked or of zero on the stack changes no data but is a full barrier, ordering the
    // register write before later loads and stores.
    __asm__ volatile("lock orl $0, (%%rsp)" : : : "memory", "cc");
}
inline void NTAPI WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
    *reg = value;
    __asm__ volatile("lock orl $0, (%%rsp)" : : : "memory", "cc");
}
inline void NTAPI WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    *reg = value;
    __asm__ volatile("lock orl $0, (%%rsp)" : : : "memory", "cc");
}

// ---- Lists: a corrupted link ends in the kernel's fast-fail (code 3, a corrupt list entry) ----
inline void NTAPI RtlFailFast_ListCorruption(const char* /*operation*/) {
    // Raises the fast-fail interrupt with the code in ECX; the builtin tells the compiler control
    // never returns.
    __asm__ volatile("int $0x29" : : "c"(3) : "memory");
    __builtin_unreachable();
}

// ---- I/O request stack locations ----
inline IO_STACK_LOCATION* NTAPI IoGetCurrentIrpStackLocation(IRP* irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline IO_STACK_LOCATION* NTAPI IoGetNextIrpStackLocation(IRP* irp) {
    // The next location, for the lower driver, sits one entry below the current one.
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void NTAPI IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                         BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                                         BOOLEAN invoke_on_cancel) {
    // The routine goes into the next location, the one the lower driver uses, so it runs when that
    // driver completes the IRP.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Control is cleared first so flags from an earlier use of the location don't survive; each
    // BOOLEAN then adds its own flag.
    next->Control = 0;
    if (invoke_on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invoke_on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (invoke_on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// ---- USB request blocks ----
inline void NTAPI UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptor_type,
                                               UCHAR descriptor_index, USHORT language_id, PVOID transfer_buffer,
                                               MDL* transfer_buffer_mdl, ULONG transfer_buffer_length, URB* link) {
    // Same fill as the exported builders: the caller's length goes in the header and untouched
    // fields keep their contents.
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.Hdr.Length = length;
    request.TransferBufferLength = transfer_buffer_length;
    request.TransferBufferMDL = transfer_buffer_mdl;
    request.TransferBuffer = transfer_buffer;
    request.DescriptorType = descriptor_type;
    request.Index = descriptor_index;
    request.LanguageId = language_id;
    request.UrbLink = link;
}
inline void NTAPI UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length, USBD_PIPE_HANDLE pipe_handle,
                                                         PVOID transfer_buffer, MDL* transfer_buffer_mdl,
                                                         ULONG transfer_buffer_length, ULONG transfer_flags,
                                                         URB* link) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb->UrbBulkOrInterruptTransfer;
    request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    request.Hdr.Length = length;
    request.PipeHandle = pipe_handle;
    request.TransferBufferLength = transfer_buffer_length;
    request.TransferBufferMDL = transfer_buffer_mdl;
    request.TransferBuffer = transfer_buffer;
    request.TransferFlags = transfer_flags;
    request.UrbLink = link;
}
inline void NTAPI UsbBuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe_handle) {
    _URB_PIPE_REQUEST& request = urb->UrbPipeRequest;
    request.Hdr.Function = function;
    request.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    request.PipeHandle = pipe_handle;
}

// ---- Bounded formatting (the kit's ntstrsafe routines are inline over _vsnprintf) ----
inline NTSTATUS NTAPI RtlStringCbVPrintfA(char* destination, SIZE_T cb_destination, const char* format,
                                          va_list arguments) {
    // Rejects null pointers, a zero-sized buffer and sizes above NTSTRSAFE_MAX_CCH before anything
    // is written.
    if (destination == nullptr || format == nullptr || cb_destination == 0 || cb_destination > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    // One byte is held back for the terminator, which _vsnprintf does not always write.
    const SIZE_T room = cb_destination - 1;
    const int written = _vsnprintf(destination, room, format, arguments);
    // Terminates even when the output was cut short.
    destination[room] = '\0';
    // A negative count or one above room means the text didn't fit. Example: cb_destination 8
    // gives room 7; "abcdefgh" leaves "abcdefg" and returns STATUS_BUFFER_OVERFLOW, while
    // "abcdefg" fits exactly and succeeds.
    if (written < 0 || static_cast<SIZE_T>(written) > room) return STATUS_BUFFER_OVERFLOW;
    return STATUS_SUCCESS;
}
// Variadic wrapper that packs the arguments into a va_list for RtlStringCbVPrintfA and ends it
// before returning.
inline NTSTATUS RtlStringCbPrintfA(char* destination, SIZE_T cb_destination, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const NTSTATUS status = RtlStringCbVPrintfA(destination, cb_destination, format, arguments);
    va_end(arguments);
    return status;
}

}  // extern "C"
