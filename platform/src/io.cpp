// IRPs: allocation, stack locations, sending, completion with its routines, cancel, and the ledger of each request.
#include "platform/io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "checks.h"
#include "host/race_edges.h"
#include "platform/pool.h"
#include "platform/spinlock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, released IRP blocks are poisoned so any access to them is reported.
// Otherwise the macros only evaluate their arguments.
#define IO_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define IO_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define IO_POISON(address, size) ((void)(address), (void)(size))
#define IO_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace {

// The tag is used both for the ledger entry and when asking the fault plan whether an IRP
// allocation should fail.
constexpr ULONG kIrpTag = make_tag("Irp ");
constexpr const char* kIrpKind = "irp";

// The origin decides who frees the packet. IoFreeIrp accepts only allocated IRPs, finish_at_top
// releases only built ones, and caller memory is never freed here.
enum class IrpOrigin {
    allocated,  // IoAllocateIrp: the caller owns it and frees it with IoFreeIrp
    built,      // IoBuild*Request: the I/O manager frees it when it completes
    caller,     // IoInitializeIrp over the caller's memory
};

// IofCallDriver moves an IRP from owned to dispatched, and IofCompleteRequest moves it to
// completing. From there it returns to owned, or it is released if it was built.
enum class IrpState {
    owned,       // with the driver that holds it (never sent, or taken back by a completion routine)
    dispatched,  // sent down with IofCallDriver, not yet completed
    completing,  // IofCompleteRequest is running its completion routines
};

// The serial tells the record apart from a later one at the same address. A call that went out to
// driver code compares it again before touching the record.
struct IrpRecord {
    IrpOrigin origin;
    IrpState state = IrpState::owned;
    std::uint64_t serial = 0;
    // While this is above zero, IofCallDriver accepts sending an IRP that is already dispatched.
    int dispatch_depth = 0;  // > 0 while a dispatch routine for this IRP is running
};

// Freed IRP blocks are kept poisoned for a while so that a stale pointer is caught, not silently reused.
constexpr std::size_t kQuarantineBlocks = 256;

// Per-machine IRP bookkeeping. It owns the host memory of the IRPs it allocated: leaked ones are released
// with the machine (after the ledger has reported them).
struct IoFacility : host::Facility {
    static constexpr const char* kFacilityName = "io";
    // Records are keyed by packet address, so a lookup after release finds nothing.
    std::unordered_map<const IRP*, IrpRecord> records;
    // A FIFO of released blocks with their sizes. release_packet frees the oldest once it holds
    // more than kQuarantineBlocks.
    std::deque<std::pair<void*, std::size_t>> quarantine;
    // Serials start at 1 and only grow, so each track call gives a value no earlier record had.
    std::uint64_t next_serial = 1;
    KSPIN_LOCK cancel_lock{};
    // The cancel lock is initialised on first use by IoAcquireCancelSpinLock.
    bool cancel_lock_ready = false;

    // Leaked allocated and built IRPs are freed with the machine; caller-memory ones are skipped.
    // Quarantined blocks are unpoisoned before free, since the allocator writes into them.
    ~IoFacility() override {
        for (auto& [irp, record] : records) {
            if (record.origin != IrpOrigin::caller) std::free(const_cast<IRP*>(irp));
        }
        for (auto& [block, size] : quarantine) {
            IO_UNPOISON(block, size);
            std::free(block);
        }
    }
};

IoFacility& io_state() { return machine().facility<IoFacility>(); }

void report(const char* call, const std::string& message) { machine().violation(call, message); }

// 32 bytes hold "IRP " plus a formatted pointer.
std::string describe(const IRP* irp) {
    char text[32];
    std::snprintf(text, sizeof text, "IRP %p", static_cast<const void*>(irp));
    return text;
}

IrpRecord* find_record(const IRP* irp) {
    auto& records = io_state().records;
    auto it = records.find(irp);
    return it == records.end() ? nullptr : &it->second;
}

// The record is looked up again after calling out, since the IRP may be gone by then.
IrpRecord* find_record(const IRP* irp, std::uint64_t serial) {
    IrpRecord* record = find_record(irp);
    // A serial mismatch means the address was tracked anew, for example by IoInitializeIrp, so the
    // old record counts as gone.
    return record != nullptr && record->serial == serial ? record : nullptr;
}

// The stack locations lie right after the IRP header in the same block, which is the layout
// IoSizeOfIrp sizes.
IO_STACK_LOCATION* stack_base(IRP* irp) { return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1); }

// With stack_size 2, the locations are base[0] and base[1]. CurrentLocation becomes 3 and the
// current pointer points one past base[1], meaning no current location yet. The next location is
// then base[1], which the first IofCallDriver makes current.
void initialize_packet(IRP* irp, USHORT packet_size, CHAR stack_size) {
    std::memset(irp, 0, packet_size);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packet_size;
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack_base(irp) + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
}

IrpRecord& track(IRP* irp, IrpOrigin origin) {
    IoFacility& state = io_state();
    IrpRecord& record = state.records[irp];
    // Any earlier record at this address is overwritten with a new serial, so callers holding the
    // old serial see the IRP as gone.
    record = IrpRecord{origin, IrpState::owned, state.next_serial++, 0};
    return record;
}

IRP* allocate_packet(const char* call, CHAR stack_size, IrpOrigin origin) {
    host::Machine& m = machine();
    // CHAR is signed, so zero and negative sizes are both rejected here.
    if (stack_size < 1) {
        m.violation(call, "stack size " + std::to_string(stack_size) + " leaves no stack location");
        return nullptr;
    }
    // Both failure checks are made before either result is used.
    const bool fail_allocation = m.faults().should_fail_allocation(kIrpTag);
    const bool fail_call = m.faults().should_fail_call(call).has_value();
    if (fail_allocation || fail_call) return nullptr;
    // The ledger records the allocation before the IRP is tracked, and release_packet removes
    // both.
    const USHORT size = IoSizeOfIrp(stack_size);
    auto* irp = static_cast<IRP*>(std::malloc(size));
    if (irp == nullptr) return nullptr;
    initialize_packet(irp, size, stack_size);
    m.ledger().add(irp, size, kIrpTag, kIrpKind);
    track(irp, origin);
    return irp;
}

void release_packet(IRP* irp) {
    IoFacility& state = io_state();
    // The size is read first because the packet is overwritten just below. The fill pattern and
    // the poison make stale reads stand out. A block is freed only after more than 256 later
    // releases, so its address cannot come back from this allocator path sooner.
    const std::size_t size = irp->Size;
    state.records.erase(irp);
    machine().ledger().remove(irp, kIrpKind);
    std::memset(static_cast<void*>(irp), 0xDD, size);
    IO_POISON(irp, size);
    state.quarantine.emplace_back(irp, size);
    if (state.quarantine.size() > kQuarantineBlocks) {
        auto [block, block_size] = state.quarantine.front();
        state.quarantine.pop_front();
        IO_UNPOISON(block, block_size);
        std::free(block);
    }
}

// Clearing the fields as each location is passed means a completion routine runs at most once per
// send.
void clear_location_completion(IO_STACK_LOCATION* location) {
    location->CompletionRoutine = nullptr;
    location->Context = nullptr;
    location->Control = 0;
}

// For example, STATUS_SUCCESS with only SL_INVOKE_ON_ERROR set gives false. A failed, cancelled
// IRP with SL_INVOKE_ON_CANCEL set gives true.
bool completion_wanted(const IRP* irp, UCHAR control) {
    const NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) return true;
    if (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) return true;
    return irp->Cancel != FALSE && (control & SL_INVOKE_ON_CANCEL) != 0;
}

// The I/O manager's part once no driver took the IRP back.
void finish_at_top(IRP* irp, IrpRecord& record) {
    // An allocated or caller IRP that reaches the top is reported and put back to owned, so its
    // owner can still free or reuse it.
    if (record.origin != IrpOrigin::built) {
        record.state = IrpState::owned;
        report("IofCompleteRequest", describe(irp) + " completed past its owner: the completion routine of an IRP "
                                                     "the driver allocated must return "
                                                     "STATUS_MORE_PROCESSING_REQUIRED");
        return;
    }
    // The event is read before release because the packet is overwritten then. Signalling after
    // release means a waiter only wakes once the IRP is gone.
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    KEVENT* event = irp->UserEvent;
    release_packet(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

IRP* IoAllocateIrp(CHAR stack_size, BOOLEAN charge_quota) {
    // The quota flag has no effect here.
    UNREFERENCED_PARAMETER(charge_quota);
    if (!irql_at_most("IoAllocateIrp", DISPATCH_LEVEL)) return nullptr;
    return allocate_packet("IoAllocateIrp", stack_size, IrpOrigin::allocated);
}

void IoFreeIrp(IRP* irp) {
    if (!irql_at_most("IoFreeIrp", DISPATCH_LEVEL)) return;
    IrpRecord* record = find_record(irp);
    if (record == nullptr) {
        report("IoFreeIrp", describe(irp) + " freed twice or never allocated");
        return;
    }
    // Built IRPs are freed at completion and caller IRPs live in the caller's memory, so only
    // allocated ones pass.
    if (record->origin != IrpOrigin::allocated) {
        report("IoFreeIrp", describe(irp) + (record->origin == IrpOrigin::built
                                                 ? " was built by the I/O manager, which frees it on completion"
                                                 : " lives in the caller's memory (IoInitializeIrp)"));
        return;
    }
    if (record->state == IrpState::dispatched) {
        report("IoFreeIrp", describe(irp) + " freed while a lower driver still holds it");
        return;
    }
    release_packet(irp);
}

void IoReuseIrp(IRP* irp, NTSTATUS status) {
    IrpRecord* record = find_record(irp);
    if (record == nullptr) {
        report("IoReuseIrp", describe(irp) + " is not a live IRP");
        return;
    }
    if (record->state == IrpState::dispatched) {
        report("IoReuseIrp", describe(irp) + " reused while a lower driver still holds it");
        return;
    }
    // The size and stack count survive the reset, and so do the record, serial and origin. The
    // status is set after initialize_packet because that call zeroes it.
    const USHORT size = irp->Size;
    const CHAR stack_size = irp->StackCount;
    initialize_packet(irp, size, stack_size);
    irp->IoStatus.Status = status;
}

void IoInitializeIrp(IRP* irp, USHORT packet_size, CHAR stack_size) {
    // The packet must hold the header plus stack_size locations, as IoSizeOfIrp computes them.
    if (stack_size < 1 || packet_size < IoSizeOfIrp(stack_size)) {
        report("IoInitializeIrp", "packet of " + std::to_string(packet_size) + " bytes is too small for " +
                                      std::to_string(stack_size) + " stack locations");
        return;
    }
    // A caller IRP is tracked with a new serial, which turns any earlier record at that address
    // into a stale one.
    if (IrpRecord* record = find_record(irp); record != nullptr && record->origin == IrpOrigin::allocated) {
        report("IoInitializeIrp", describe(irp) + " came from IoAllocateIrp; use IoReuseIrp");
        return;
    }
    initialize_packet(irp, packet_size, stack_size);
    track(irp, IrpOrigin::caller);
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->Tail.Overlay.CurrentStackLocation; }

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    if (irp->CurrentLocation <= 1) {
        // Writing below the first location would corrupt the packet; hand out a scratch location instead.
        static IO_STACK_LOCATION scratch;
        report("IoGetNextIrpStackLocation", describe(irp) + " has no stack location left below the current one");
        scratch = IO_STACK_LOCATION{};
        return &scratch;
    }
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}

void IoSetNextIrpStackLocation(IRP* irp) {
    // CurrentLocation 1 is the lowest location, so there is nothing below it to move to.
    if (irp->CurrentLocation <= 1) {
        report("IoSetNextIrpStackLocation", describe(irp) + " has no stack location left");
        return;
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}

void IoSkipCurrentIrpStackLocation(IRP* irp) {
    // A CurrentLocation above StackCount means no current location, for example before the first
    // send.
    if (irp->CurrentLocation > irp->StackCount) {
        report("IoSkipCurrentIrpStackLocation", describe(irp) + " has no current stack location to skip");
        return;
    }
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    // Copying stops before CompletionRoutine, so the caller's completion fields are not copied.
    // Control is cleared so neither the pending flag nor the invoke bits carry down.
    std::memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

void IoMarkIrpPending(IRP* irp) {
    if (irp->CurrentLocation > irp->StackCount) {
        report("IoMarkIrpPending", describe(irp) + " is not inside a driver");
        return;
    }
    // IofCompleteRequest turns this bit into PendingReturned for the routine one location up.
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invoke_on_success,
                            BOOLEAN invoke_on_error, BOOLEAN invoke_on_cancel) {
    // When all three flags are FALSE, completion_wanted never lets the routine run.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invoke_on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invoke_on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (invoke_on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoSetCompletionRoutineEx(DEVICE_OBJECT* device_object, IRP* irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                                  BOOLEAN invoke_on_cancel) {
    UNREFERENCED_PARAMETER(device_object);
    // An injected failure returns before anything is written to the stack location.
    if (machine().faults().should_fail_call("IoSetCompletionRoutineEx").has_value()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetCompletionRoutine(irp, routine, context, invoke_on_success, invoke_on_error, invoke_on_cancel);
    return STATUS_SUCCESS;
}

NTSTATUS IofCallDriver(DEVICE_OBJECT* device_object, IRP* irp) {
    machine().switch_point();
    if (!irql_at_most("IofCallDriver", DISPATCH_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    if (device_object == nullptr) {
        report("IofCallDriver", "no device object");
        return STATUS_INVALID_PARAMETER;
    }
    IrpRecord* record = find_record(irp);
    if (record == nullptr) {
        report("IofCallDriver", describe(irp) + " is not a live IRP (freed, or never allocated)");
        return STATUS_INVALID_PARAMETER;
    }
    // A completion routine may send its IRP again before returning STATUS_MORE_PROCESSING_REQUIRED.
    if (record->state == IrpState::dispatched && record->dispatch_depth == 0) {
        report("IofCallDriver", describe(irp) + " sent again while a lower driver still holds it");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (irp->CurrentLocation <= 1) {
        report("IofCallDriver", describe(irp) + " has no stack location left for the lower driver");
        return STATUS_INVALID_PARAMETER;
    }
    // Sending moves down one location and records the target device there. IofCompleteRequest
    // reads that device as the upper device for the routine set above it.
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    IO_STACK_LOCATION* location = irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = device_object;
    record->state = IrpState::dispatched;
    // The I/O manager passes an IRP down and back through its own locks: what the sender wrote before sending
    // happens before its completion routine, whoever completes it.
    host::race_release(irp);

    PDRIVER_DISPATCH dispatch = nullptr;
    // A missing driver, a major function out of range, or an empty slot completes the IRP at once
    // with STATUS_INVALID_DEVICE_REQUEST. Completion routines above still run.
    if (device_object->DriverObject != nullptr && location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION) {
        dispatch = device_object->DriverObject->MajorFunction[location->MajorFunction];
    }
    if (dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::uint64_t serial = record->serial;
    record->dispatch_depth++;
    const NTSTATUS status = dispatch(device_object, irp);
    // The dispatch routine may have completed and freed the IRP, so the record is trusted only if
    // its serial still matches. Only an IRP still dispatched that returned STATUS_PENDING without
    // the pending mark is reported.
    if (IrpRecord* after = find_record(irp, serial)) {
        after->dispatch_depth--;
        if (status == STATUS_PENDING && after->state == IrpState::dispatched &&
            (location->Control & SL_PENDING_RETURNED) == 0) {
            report("IofCallDriver", describe(irp) + " returned STATUS_PENDING without IoMarkIrpPending");
        }
    }
    return status;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device_object, IRP* irp) { return IofCallDriver(device_object, irp); }

void IofCompleteRequest(IRP* irp, CHAR priority_boost) {
    UNREFERENCED_PARAMETER(priority_boost);
    machine().switch_point();
    if (!irql_at_most("IofCompleteRequest", DISPATCH_LEVEL)) return;
    IrpRecord* record = find_record(irp);
    if (record == nullptr) {
        report("IofCompleteRequest", describe(irp) + " is not a live IRP (completed after it was freed)");
        return;
    }
    if (record->state != IrpState::dispatched) {
        report("IofCompleteRequest", describe(irp) + (record->state == IrpState::completing
                                                          ? " completed twice"
                                                          : " completed while no driver below holds it "
                                                            "(completed twice, or never sent)"));
        return;
    }
    // A pending status is reported, but completion goes on.
    if (irp->IoStatus.Status == STATUS_PENDING) {
        report("IofCompleteRequest", describe(irp) + " completed with STATUS_PENDING");
    }
    // The cancel routine is cleared so IoCancelIrp cannot call it after completion.
    if (irp->CancelRoutine != nullptr) {
        report("IofCompleteRequest", describe(irp) + " completed with its cancel routine still set");
        irp->CancelRoutine = nullptr;
    }
    record->state = IrpState::completing;
    const std::uint64_t serial = record->serial;
    // This pairs with the release in IofCallDriver.
    host::race_acquire(irp);

    // The loop walks up from the lowest location. Each routine gets the device of the location
    // above it, and null at the top.
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION* location = irp->Tail.Overlay.CurrentStackLocation;
        const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        const PVOID context = location->Context;
        const UCHAR control = location->Control;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0 ? TRUE : FALSE;
        clear_location_completion(location);
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        DEVICE_OBJECT* upper =
            irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;

        if (routine != nullptr && completion_wanted(irp, control)) {
            const NTSTATUS result = routine(upper, irp, context);
            IrpRecord* after = find_record(irp, serial);
            // STATUS_MORE_PROCESSING_REQUIRED stops the walk and returns the IRP to its owner, if
            // the record still exists and is still completing.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                // The routine took the IRP back (and may have freed or re-sent it): hands off.
                if (after != nullptr && after->state == IrpState::completing) after->state = IrpState::owned;
                return;
            }
            if (after == nullptr) {
                report("IofCompleteRequest", describe(irp) + " was freed by its completion routine, which then "
                                                             "did not return STATUS_MORE_PROCESSING_REQUIRED");
                return;
            }
            if (after->state != IrpState::completing) {
                report("IofCompleteRequest", describe(irp) + " was sent again by its completion routine, which "
                                                             "then did not return STATUS_MORE_PROCESSING_REQUIRED");
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
        }
    }
    // Reaching the top with the same serial hands the IRP to finish_at_top.
    if (IrpRecord* top = find_record(irp, serial)) finish_at_top(irp, *top);
}

void IoCompleteRequest(IRP* irp, CHAR priority_boost) { IofCompleteRequest(irp, priority_boost); }

void IoAcquireCancelSpinLock(KIRQL* irql) {
    IoFacility& state = io_state();
    if (!state.cancel_lock_ready) {
        KeInitializeSpinLock(&state.cancel_lock);
        state.cancel_lock_ready = true;
    }
    KeAcquireSpinLock(&state.cancel_lock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&io_state().cancel_lock, irql); }

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL cancel_routine) {
    // The previous routine is returned, and IoCancelIrp reads a null return as nothing to cancel.
    PDRIVER_CANCEL previous = irp->CancelRoutine;
    irp->CancelRoutine = cancel_routine;
    return previous;
}

BOOLEAN IoCancelIrp(IRP* irp) {
    machine().switch_point();
    if (!irql_at_most("IoCancelIrp", DISPATCH_LEVEL)) return FALSE;
    IrpRecord* record = find_record(irp);
    if (record == nullptr) {
        report("IoCancelIrp", describe(irp) + " is not a live IRP");
        return FALSE;
    }
    KIRQL irql = PASSIVE_LEVEL;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set under the cancel lock even when no routine is set, so a routine set later can
    // see it.
    irp->Cancel = TRUE;
    const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock, as on the real platform.
    irp->CancelIrql = irql;
    DEVICE_OBJECT* device =
        irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    routine(device, irp);
    return TRUE;
}

IRP* IoBuildDeviceIoControlRequest(ULONG io_control_code, DEVICE_OBJECT* device_object, PVOID input_buffer,
                                   ULONG input_buffer_length, PVOID output_buffer, ULONG output_buffer_length,
                                   BOOLEAN internal_device_io_control, KEVENT* event,
                                   IO_STATUS_BLOCK* io_status_block) {
    if (!irql_at_most("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL)) return nullptr;
    if (device_object == nullptr || io_status_block == nullptr) {
        report("IoBuildDeviceIoControlRequest", "no device object or no I/O status block");
        return nullptr;
    }
    // The stack size follows the target device. Parameters go into the next location, which
    // IofCallDriver makes current.
    IRP* irp = allocate_packet("IoBuildDeviceIoControlRequest", device_object->StackSize, IrpOrigin::built);
    if (irp == nullptr) return nullptr;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal_device_io_control ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = io_control_code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_buffer_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = output_buffer_length;
    next->Parameters.DeviceIoControl.Type3InputBuffer = input_buffer;
    // SystemBuffer points at the input buffer when there is one, and at the output buffer
    // otherwise.
    irp->AssociatedIrp.SystemBuffer = input_buffer != nullptr ? input_buffer : output_buffer;
    irp->UserBuffer = output_buffer;
    irp->UserEvent = event;
    irp->UserIosb = io_status_block;
    irp->RequestorMode = KernelMode;
    return irp;
}

IRP* IoBuildSynchronousFsdRequest(ULONG major_function, DEVICE_OBJECT* device_object, PVOID buffer, ULONG length,
                                  LARGE_INTEGER* starting_offset, KEVENT* event, IO_STATUS_BLOCK* io_status_block) {
    // The Read parameters are filled only for read and write requests, and ByteOffset only when an
    // offset is given. The event may be null, and the IRP is released when its completion reaches
    // the top.
    if (!irql_at_most("IoBuildSynchronousFsdRequest", APC_LEVEL)) return nullptr;
    if (device_object == nullptr || io_status_block == nullptr || major_function > IRP_MJ_MAXIMUM_FUNCTION) {
        report("IoBuildSynchronousFsdRequest", "no device object, no I/O status block or no such major function");
        return nullptr;
    }
    IRP* irp = allocate_packet("IoBuildSynchronousFsdRequest", device_object->StackSize, IrpOrigin::built);
    if (irp == nullptr) return nullptr;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(major_function);
    if (major_function == IRP_MJ_READ || major_function == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = length;
        if (starting_offset != nullptr) next->Parameters.Read.ByteOffset = *starting_offset;
    }
    irp->UserBuffer = buffer;
    irp->UserEvent = event;
    irp->UserIosb = io_status_block;
    irp->RequestorMode = KernelMode;
    return irp;
}
