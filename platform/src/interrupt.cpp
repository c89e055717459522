// Miniport interrupts: connection through the PCI bus, ISR and DPC delivery on the scheduler, synchronisation.
#include "platform/interrupt.h"

#include <cstring>
#include <string>

#include "checks.h"
#include "host/interrupt_host.h"
#include "host/ndis_host.h"
#include "host/ndis_objects.h"
#include "host/race_edges.h"
#include "host/routines_host.h"

namespace host {

namespace {

// Names a source for the scheduler's task labels: the line source gives "line", and any other
// value is a message number, so source 3 gives "message 3".
std::string source_text(unsigned source) {
    return source == InterruptRegistration::kLine ? std::string("line") : "message " + std::to_string(source);
}

// Compares the low 16 bits of the current machine's NDIS version with 20. The result decides
// whether run_dpc passes receive-throttle parameters to the DPC handlers or a null pointer.
bool ndis_620_or_later() { return (Machine::current().ndis_version() & 0xFFFF) >= 20; }

void run_dpc(const void* handle, unsigned source, unsigned processor, PVOID dpc_context);

// Runs as a scheduled task. It gets a handle, not a pointer, and looks the registration up on the
// bus, so an ISR whose interrupt was deregistered before it ran does nothing.
void run_isr(const void* handle, unsigned source) {
    InterruptRegistration* interrupt = PciBus::current().find_interrupt(handle);
    if (interrupt == nullptr) return;
    // Dropping the pending entry first lets deliver_interrupt schedule the next interrupt from
    // this source, even while this ISR is still running.
    interrupt->pending_isr.erase(source);
    BOOLEAN queue_default_dpc = FALSE;
    ULONG target_processors = 0;
    BOOLEAN claimed;
    // The interrupt's own lock, which synchronised routines take too.
    race_acquire(interrupt);
    // NdisMDeregisterInterruptEx waits for this count to return to zero before it removes the
    // registration.
    ++interrupt->isrs_running;
    // The line source goes to InterruptHandler. Any other source is a message number and goes to
    // MessageInterruptHandler together with that number.
    if (source == InterruptRegistration::kLine) {
        claimed =
            interrupt->characteristics.InterruptHandler(interrupt->context, &queue_default_dpc, &target_processors);
    } else {
        claimed = interrupt->characteristics.MessageInterruptHandler(interrupt->context, source, &queue_default_dpc,
                                                                     &target_processors);
    }
    --interrupt->isrs_running;
    race_release(interrupt);
    // These counters are updated after the lock edge is released. isr_claimed counts only the
    // calls that returned TRUE.
    ++interrupt->isr_calls;
    if (claimed) ++interrupt->isr_claimed;
    Machine& machine = Machine::current();
    // The ISR must return at DEVICE_LEVEL. Otherwise the fault is reported and the level is put
    // back, so the DPCs below are queued from the level the code expects.
    if (machine.irql() != DEVICE_LEVEL) {
        machine.violation("interrupt service routine", "returned at IRQL " + std::to_string(machine.irql()));
        machine.set_irql(DEVICE_LEVEL);
    }
    // The default DPC goes to the processor that ran the ISR.
    if (queue_default_dpc) queue_interrupt_dpc(*interrupt, source, machine.current_processor(), nullptr);
    // Each set bit p in the mask asks for a DPC on processor p. Bits are cleared as they are
    // handled, so the loop ends once the mask is empty. For example, mask 0b101 on a 2-processor
    // machine queues on 0 and reports processor 2. A request that repeats a pending (source,
    // processor) pair is dropped by queue_interrupt_dpc.
    for (unsigned p = 0; p < 32 && target_processors != 0; ++p) {
        if ((target_processors & (1u << p)) == 0) continue;
        target_processors &= ~(1u << p);
        if (p >= machine.processor_count()) {
            machine.violation("interrupt service routine", "target processor " + std::to_string(p) + " does not exist");
            continue;
        }
        queue_interrupt_dpc(*interrupt, source, p, nullptr);
    }
}

// Like run_isr, this looks the registration up by handle. Erasing the pending entry first lets the
// DPC be queued again, by the ISR or by itself, while it runs.
void run_dpc(const void* handle, unsigned source, unsigned processor, PVOID dpc_context) {
    InterruptRegistration* interrupt = PciBus::current().find_interrupt(handle);
    if (interrupt == nullptr) return;
    interrupt->pending_dpc.erase({source, processor});
    NDIS_RECEIVE_THROTTLE_PARAMETERS throttle{};
    // Without a PCI slot every receive may be indicated. Otherwise the slot's throttle_max_nbls
    // setting caps each DPC run.
    throttle.MaxNblsToIndicate =
        interrupt->slot != nullptr ? interrupt->slot->settings().throttle_max_nbls : NDIS_INDICATE_ALL_NBLS;
    PVOID throttle_argument = ndis_620_or_later() ? &throttle : nullptr;
    ++interrupt->dpc_calls;
    // dpcs_running keeps any_dpc_queued true, and holds deregistration back, while the handler is
    // inside.
    ++interrupt->dpcs_running;
    if (source == InterruptRegistration::kLine) {
        interrupt->characteristics.InterruptDpcHandler(interrupt->context, dpc_context, throttle_argument, nullptr);
    } else {
        interrupt->characteristics.MessageInterruptDpcHandler(interrupt->context, source, dpc_context,
                                                              throttle_argument, nullptr);
    }
    --interrupt->dpcs_running;
    // KeFlushQueuedDpcs and NdisMDeregisterInterruptEx acquire this same edge, so work done in any
    // DPC happens before they return.
    race_release(dpc_ends());
    Machine& machine = Machine::current();
    // A DPC must return at DISPATCH_LEVEL. A wrong level is reported and then put back.
    if (machine.irql() != DISPATCH_LEVEL) {
        machine.violation("DPC", "returned at IRQL " + std::to_string(machine.irql()));
        machine.set_irql(DISPATCH_LEVEL);
    }
    // A DPC that left receives behind is run again, as NDIS does.
    if (throttle_argument != nullptr && throttle.MoreNblsPending) {
        // The registration is looked up again rather than reusing the pointer taken before the
        // handler ran. The requeue keeps the same processor and DPC context.
        interrupt = PciBus::current().find_interrupt(handle);
        if (interrupt != nullptr) queue_interrupt_dpc(*interrupt, source, processor, dpc_context);
    }
}

}  // namespace

// An interrupt from a source that already has an ISR pending is dropped, so repeated deliveries
// before the ISR runs give one call. An out-of-range processor falls back to processor 0. The ISR
// is scheduled with no delay at DEVICE_LEVEL.
void deliver_interrupt(InterruptRegistration& interrupt, unsigned source, unsigned processor) {
    if (interrupt.pending_isr.count(source) != 0) return;
    Machine& machine = Machine::current();
    if (processor >= machine.processor_count()) processor = 0;
    const void* handle = &interrupt;
    interrupt.pending_isr[source] = machine.schedule_after(
        0, DEVICE_LEVEL, processor, "ISR " + source_text(source), [handle, source] { run_isr(handle, source); }, true);
}

// At most one DPC is pending per (source, processor) pair. The false return for a duplicate lets
// NdisMQueueDpcEx leave that processor out of its result. The switch point after scheduling gives
// the scheduler a chance to run the new DPC at once.
bool queue_interrupt_dpc(InterruptRegistration& interrupt, unsigned source, unsigned processor, PVOID dpc_context) {
    if (interrupt.pending_dpc.count({source, processor}) != 0) return false;
    Machine& machine = Machine::current();
    const void* handle = &interrupt;
    interrupt.pending_dpc[{source, processor}] = machine.schedule_after(
        0, DISPATCH_LEVEL, processor, "DPC " + source_text(source),
        [handle, source, processor, dpc_context] { run_dpc(handle, source, processor, dpc_context); }, true);
    machine.switch_point();
    return true;
}

// Without a PCI bus there is nothing to wait for. Otherwise this is true while any slot's
// registration has a DPC pending or one running.
bool any_dpc_queued() {
    PciBus* bus = PciBus::current_or_null();
    if (bus == nullptr) return false;
    for (PciSlot* slot : bus->slots()) {
        const InterruptRegistration* interrupt = slot->interrupt();
        if (interrupt != nullptr && (!interrupt->pending_dpc.empty() || interrupt->dpcs_running != 0)) return true;
    }
    return false;
}

}  // namespace host

using host::InterruptRegistration;
using host::Machine;
using host::PciBus;

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE miniport_interrupt_context,
                                     NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* characteristics,
                                     NDIS_HANDLE* ndis_interrupt_handle) {
    constexpr const char* kCall = "NdisMRegisterInterruptEx";
    // The checks run in order: IRQL, pointers, header, handlers, injected failure, slot. An
    // injected failure therefore only hits calls that are otherwise well formed.
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    Machine& machine = Machine::current();
    if (characteristics == nullptr || ndis_interrupt_handle == nullptr) {
        machine.violation(kCall, "null characteristics or handle pointer");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *ndis_interrupt_handle = nullptr;
    const NDIS_OBJECT_HEADER& header = characteristics->Header;
    // Only minimums are checked, so a larger revision or size is accepted.
    if (header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT || header.Revision < NDIS_MINIPORT_INTERRUPT_REVISION_1 ||
        header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1) {
        machine.violation(kCall, "interrupt characteristics header is not type 0x84 revision 1 size 48");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The message handlers are required only when the miniport declares MSI support.
    if (characteristics->InterruptHandler == nullptr || characteristics->InterruptDpcHandler == nullptr ||
        (characteristics->MsiSupported && (characteristics->MessageInterruptHandler == nullptr ||
                                           characteristics->MessageInterruptDpcHandler == nullptr))) {
        machine.violation(kCall, "a required interrupt handler is missing");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    PciBus& bus = PciBus::current();
    host::PciSlot* slot = bus.slot_of_adapter(miniport_adapter_handle);
    if (slot == nullptr) {
        machine.violation(kCall, "the adapter has no PCI function behind it");
        return NDIS_STATUS_FAILURE;
    }
    if (slot->interrupt() != nullptr) {
        machine.violation(kCall, "the adapter already registered an interrupt");
        return NDIS_STATUS_FAILURE;
    }
    auto interrupt = std::make_unique<InterruptRegistration>();
    interrupt->adapter = miniport_adapter_handle;
    interrupt->slot = slot;
    interrupt->context = miniport_interrupt_context;
    interrupt->characteristics = *characteristics;
    // Message signalling is chosen when the miniport supports it and the slot was granted at least
    // one message; otherwise the line is used. With neither, the unique_ptr frees the unfinished
    // registration and nothing is registered.
    if (characteristics->MsiSupported && slot->granted_messages() > 0) {
        interrupt->type = NDIS_CONNECT_MESSAGE_BASED;
        interrupt->messages = slot->granted_messages();
    } else if (slot->has_line()) {
        interrupt->type = NDIS_CONNECT_LINE_BASED;
    } else {
        return NDIS_STATUS_RESOURCES;  // the device was given no interrupt this miniport can take
    }
    if (interrupt->type == NDIS_CONNECT_MESSAGE_BASED) {
        // The table is the fixed header up to MessageInfo plus one entry per message, so 4
        // messages take the offset plus 4 entries. It is zero-filled bytes owned by the
        // registration, so the pointer given to the miniport stays valid until removal.
        const std::size_t bytes = offsetof(IO_INTERRUPT_MESSAGE_INFO, MessageInfo) +
                                  interrupt->messages * sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY);
        interrupt->message_table.assign(bytes, std::byte{0});
        auto* table = reinterpret_cast<IO_INTERRUPT_MESSAGE_INFO*>(interrupt->message_table.data());
        table->UnifiedIrql = DEVICE_LEVEL;
        table->MessageCount = interrupt->messages;
        for (unsigned m = 0; m < interrupt->messages; ++m) {
            IO_INTERRUPT_MESSAGE_INFO_ENTRY& entry = table->MessageInfo[m];
            entry.MessageAddress.QuadPart = host::PciSlot::kMsiAddress;
            entry.TargetProcessorSet = slot->message_affinity(m);
            entry.MessageData = 0x4080 + m;
            entry.Vector = 0x80 + m;
            entry.Irql = DEVICE_LEVEL;
            entry.Mode = Latched;
            entry.Polarity = InterruptActiveHigh;
        }
    }
    // The bus owns the registration. Its address is the handle that every later call validates
    // through find_interrupt. The chosen type and table are written back into the caller's
    // characteristics.
    InterruptRegistration& registered = bus.add_interrupt(std::move(interrupt));
    slot->set_interrupt(&registered);
    characteristics->InterruptType = registered.type;
    characteristics->MessageInfoTable =
        registered.type == NDIS_CONNECT_MESSAGE_BASED
            ? reinterpret_cast<IO_INTERRUPT_MESSAGE_INFO*>(registered.message_table.data())
            : nullptr;
    *ndis_interrupt_handle = &registered;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterruptEx(NDIS_HANDLE ndis_interrupt_handle) {
    constexpr const char* kCall = "NdisMDeregisterInterruptEx";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return;
    PciBus& bus = PciBus::current();
    InterruptRegistration* interrupt = bus.find_interrupt(ndis_interrupt_handle);
    if (interrupt == nullptr) {
        Machine::current().violation(kCall, "not a registered interrupt handle");
        return;
    }
    Machine& machine = Machine::current();
    // Disconnection waits out what is in flight: nothing scheduled for it may run any more, and what runs on
    // another processor ends first (what it did happens before the return).
    const auto cancel_pending = [&] {
        for (auto& [source, id] : interrupt->pending_isr) machine.cancel(id);
        for (auto& [key, id] : interrupt->pending_dpc) machine.cancel(id);
        interrupt->pending_isr.clear();
        interrupt->pending_dpc.clear();
    };
    // Cancelling first stops anything new from starting. run_until then lets the running ISRs and
    // DPCs finish. Cancelling again drops what they queued meanwhile, such as a DPC from an ISR or
    // a DPC's own requeue.
    cancel_pending();
    machine.run_until([interrupt] { return interrupt->isrs_running == 0 && interrupt->dpcs_running == 0; });
    cancel_pending();
    // These acquire edges pair with the releases in run_isr, NdisMSynchronizeWithInterruptEx and
    // run_dpc.
    host::race_acquire(interrupt);
    host::race_acquire(host::dpc_ends());
    // Message signalling stays on: the bus turned it on at start and turns it off when the device stops.
    if (interrupt->slot != nullptr) interrupt->slot->set_interrupt(nullptr);
    bus.remove_interrupt(interrupt);
}

BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE ndis_interrupt_handle, ULONG message_id,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER synchronize_function,
                                        PVOID synchronize_context) {
    constexpr const char* kCall = "NdisMSynchronizeWithInterruptEx";
    // The routine runs at DEVICE_LEVEL inside the same lock edge as the ISR, so the two are
    // ordered. A message number that is out of range is reported, but the routine still runs.
    if (!platform_checks::irql_at_most(kCall, DEVICE_LEVEL)) return FALSE;
    InterruptRegistration* interrupt = PciBus::current().find_interrupt(ndis_interrupt_handle);
    Machine& machine = Machine::current();
    if (interrupt == nullptr || synchronize_function == nullptr) {
        machine.violation(kCall, "not a registered interrupt handle, or no routine");
        return FALSE;
    }
    if (interrupt->type == NDIS_CONNECT_MESSAGE_BASED && message_id >= interrupt->messages) {
        machine.violation(kCall, "message " + std::to_string(message_id) + " is not connected");
    }
    ++interrupt->sync_calls;
    const KIRQL old_irql = machine.irql();
    machine.set_irql(DEVICE_LEVEL);
    host::race_acquire(interrupt);
    const BOOLEAN result = synchronize_function(synchronize_context);
    host::race_release(interrupt);
    // The IRQL is checked while still raised and then restored to the caller's level in every
    // case.
    if (machine.irql() != DEVICE_LEVEL) {
        machine.violation(kCall, "the synchronised routine changed the IRQL");
    }
    machine.set_irql(old_irql);
    return result;
}

KAFFINITY NdisMQueueDpcEx(NDIS_HANDLE ndis_interrupt_handle, ULONG message_id, GROUP_AFFINITY* target_processors,
                          PVOID miniport_dpc_context) {
    constexpr const char* kCall = "NdisMQueueDpcEx";
    if (!platform_checks::irql_at_most(kCall, DEVICE_LEVEL)) return 0;
    InterruptRegistration* interrupt = PciBus::current().find_interrupt(ndis_interrupt_handle);
    Machine& machine = Machine::current();
    if (interrupt == nullptr || target_processors == nullptr) {
        machine.violation(kCall, "not a registered interrupt handle, or no target");
        return 0;
    }
    // Only group 0 exists. On a line-based interrupt the message number is ignored.
    if (target_processors->Group != 0) {
        machine.violation(kCall, "processor group " + std::to_string(target_processors->Group) + " does not exist");
        return 0;
    }
    const unsigned source = interrupt->type == NDIS_CONNECT_MESSAGE_BASED ? message_id : InterruptRegistration::kLine;
    KAFFINITY queued = 0;
    // The result holds only the processors where a new DPC was queued. For example, Mask 0b11 with
    // a DPC already pending on processor 1 returns 0b01.
    for (unsigned p = 0; p < 64; ++p) {
        if ((target_processors->Mask & (KAFFINITY{1} << p)) == 0) continue;
        if (p >= machine.processor_count()) {
            machine.violation(kCall, "target processor " + std::to_string(p) + " does not exist");
            continue;
        }
        if (host::queue_interrupt_dpc(*interrupt, source, p, miniport_dpc_context)) queued |= KAFFINITY{1} << p;
    }
    return queued;
}

NDIS_STATUS NdisMConfigMSIXTableEntry(NDIS_HANDLE miniport_adapter_handle, NDIS_MSIX_CONFIG_PARAMETERS* parameters) {
    constexpr const char* kCall = "NdisMConfigMSIXTableEntry";
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return NDIS_STATUS_FAILURE;
    host::PciSlot* slot = PciBus::current().slot_of_adapter(miniport_adapter_handle);
    // This is accepted only for a message-based registration. Configuring an entry routes it to a
    // connected message number. Mask and unmask succeed without changing anything, and any other
    // operation is invalid.
    if (slot == nullptr || parameters == nullptr || slot->interrupt() == nullptr ||
        slot->interrupt()->type != NDIS_CONNECT_MESSAGE_BASED) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    switch (parameters->ConfigOperation) {
        case NdisPciMsixTableConfig:
            if (parameters->MessageNumber >= slot->interrupt()->messages) return NDIS_STATUS_INVALID_PARAMETER;
            slot->route_table_entry(parameters->TableEntry, parameters->MessageNumber);
            return NDIS_STATUS_SUCCESS;
        case NdisPciMsixTableMask:
        case NdisPciMsixTableUnmask:
            return NDIS_STATUS_SUCCESS;
        default:
            return NDIS_STATUS_INVALID_PARAMETER;
    }
}

void KeFlushQueuedDpcs() {
    if (!platform_checks::irql_at_most("KeFlushQueuedDpcs", PASSIVE_LEVEL)) return;
    // Queued DPCs, and timer functions already running on other processors, end before this returns.
    Machine::current().run_until([] {
        host::NdisHost* ndis = host::NdisHost::current_or_null();
        return !host::any_dpc_queued() && (ndis == nullptr || !ndis->objects().timer_function_running());
    });
    // This pairs with the release each DPC makes when it ends.
    host::race_acquire(host::dpc_ends());
}

namespace {
// Each entry gives host::RoutineRegistration a routine's name and address during static
// initialisation.
const host::RoutineRegistration kQueueDpcEx("NdisMQueueDpcEx", reinterpret_cast<void*>(&NdisMQueueDpcEx));
const host::RoutineRegistration kConfigMsix("NdisMConfigMSIXTableEntry",
                                            reinterpret_cast<void*>(&NdisMConfigMSIXTableEntry));
}  // namespace
