// Scenario eth_load: the Ethernet driver image loaded for a simulated controller, initialised and halted.
#include <cstdio>
#include <sstream>
#include <string>

#include "devices/eth_pcie/eth_controller.h"
#include "host/bugcheck_host.h"
#include "host/dma_space.h"
#include "host/interrupt_host.h"
#include "host/ndis_pnp.h"
#include "eth_device_options.h"
#include "eth_event_texts.h"
#include "scenario.h"

namespace {

// Formats as 0x plus lowercase hex with no padding, for example 0x1f for 31; 24 characters hold
// any 64-bit value (18 plus the terminator).
std::string hex(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", value);
    return text;
}

// Counts only the message-signalled interrupt descriptors of the first alternative of a
// requirements list, so the offered and filtered lists can be compared.
std::size_t count_messages(const std::vector<std::byte>& list) {
    std::size_t count = 0;
    for (const IO_RESOURCE_DESCRIPTOR& descriptor : host::first_alternative_descriptors(list)) {
        if (descriptor.Type == CmResourceTypeInterrupt && (descriptor.Flags & CM_RESOURCE_INTERRUPT_MESSAGE)) ++count;
    }
    return count;
}

}  // namespace

NDIS_HOST_SCENARIO(eth_load, "sarvnd", "loads the Ethernet driver for a simulated controller, initialises, halts it") {
    tools::Transcript& t = context.transcript;
    // Declared before any driver code runs: the initialise is expected to write this informational
    // error-log entry, and the reason given is the LogLevelInfo keyword at 1.
    context.transcript.expect_error("error log 0x4005000f", "the informational entry of an initialise (\"LogLevelInfo\" 1)");
    const auto board = tools::eth_board(context);
    if (!board) return false;
    devices::EthController nic(*board);
    const tools::EthFaultPlan faults(context, nic);
    if (!faults.planned()) return false;
    const auto ring_state = tools::add_ring_state(context, nic);
    t.say("controller " + nic.name() + ", chip revision " + hex(board->chip_rev_id) + " (family " +
          hex(board->family()) + "), " +
          std::to_string(board->msix_messages) + " MSI-X messages, BAR 0 at " + hex(nic.slot().bar_address(0)));

    host::Driver* driver = context.load_driver("sarvnd");
    if (driver == nullptr) return false;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = driver->characteristics();
    t.say("characteristics: " + host::object_type_text(c.Header.Type) + ", revision " +
          std::to_string(c.Header.Revision) + ", size " + std::to_string(c.Header.Size) +
          ", NDIS " + std::to_string(c.MajorNdisVersion) + "." + std::to_string(c.MinorNdisVersion) +
          "; PnP handlers registered: " + (driver->pnp_characteristics() != nullptr ? "yes" : "no") +
          "; bug-check callbacks: " + std::to_string(host::bugcheck_callback_count()));

    host::AdapterConfig config;
    context.apply_settings(config.keywords);
    host::PnpArrival arrival = host::plug_pci_device(*driver, nic.slot(), std::move(config));
    t.flush(context.ndis);
    if (!context.expect_true("the PnP handlers take the device", arrival.arrived(), "taken", "refused"))
        return false;
    host::Adapter& adapter = *arrival.adapter;
    // Three counts side by side: messages the device offered, messages the driver's filter left
    // in, and messages the slot granted.
    t.say("resource requirements: " + std::to_string(count_messages(arrival.requirements_offered)) +
          " message interrupts offered, " + std::to_string(count_messages(arrival.requirements_filtered)) +
          " kept by the driver's filter; " + std::to_string(nic.slot().granted_messages()) + " granted");

    // Traces are cleared so that what is read after the initialise belongs to it alone.
    nic.clear_traces();
    const NDIS_STATUS status = adapter.initialize();
    t.flush(context.ndis);
    // The events are told before the status is checked, so they appear in the transcript even when
    // the initialise fails.
    for (const auto& entry : adapter.error_log()) t.say("event " + hex(entry.code) + ": " + tools::eth_event_text(entry.code, adapter.name()));
    if (!context.expect_status("initialise", NDIS_STATUS_SUCCESS, status)) {
        // A refused initialise still gets its PnP removal, which frees what the add-device handler made.
        host::unplug_pci_device(adapter);
        return false;
    }
    std::size_t dma_bytes = 0;
    // Sums the bytes of every live DMA region; the total is shown divided by 1024 and truncated,
    // so 1500 bytes shows as 1 KB.
    for (const auto& region : host::DmaSpace::current().live()) dma_bytes += region.size;
    const host::InterruptRegistration* interrupt = nic.slot().interrupt();
    std::size_t armed = 0;
    // Counts only this adapter's timers that are armed.
    for (const auto& timer : context.ndis.timers()) {
        if (timer.adapter == &adapter && timer.armed) ++armed;
    }
    // A registration that is missing or not message-based is told as a line interrupt.
    t.say("initialised and paused: " + std::string(interrupt != nullptr && interrupt->type == NDIS_CONNECT_MESSAGE_BASED
                                                        ? "message-signalled interrupt with " +
                                                              std::to_string(interrupt->messages) + " messages"
                                                        : "line interrupt") +
          ", " + std::to_string(host::PciBus::current().live_mappings().size()) + " register mapping(s), " +
          std::to_string(dma_bytes / 1024) + " KB of DMA memory, " + std::to_string(armed) + " timer(s) armed, " +
          std::to_string(nic.register_accesses()) + " register accesses during initialise");

    const devices::EthRings& rings = nic.chip().rings();
    t.say("receive rings posted: the controller fetched " +
          std::to_string(rings.posted(devices::EthRings::kStandard).size()) + " standard and " +
          std::to_string(rings.posted(devices::EthRings::kJumbo).size()) + " jumbo buffer descriptors; " +
          std::to_string(nic.chip().core_resets()) + " core reset(s), status block written " +
          std::to_string(rings.status_updates()) + " time(s)");

    context.show_state("initialised and paused");
    // Virtual time moves on 150 ms, so the reset-recovery timer named in the transcript gets to
    // run once before the halt.
    context.machine.advance(150 * host::kNsPerMs);
    t.say("150 ms later the reset-recovery timer has run once");

    // Cleared again so that the write count told after the halt covers the halt alone.
    nic.clear_traces();
    adapter.halt();
    t.flush(context.ndis);
    // Mappings and DMA blocks left after the halt are only told; the checks come after removal and
    // unload.
    t.say("halted: " + std::to_string(nic.write_trace().size()) + " register writes, " +
          std::to_string(host::PciBus::current().live_mappings().size()) + " mappings and " +
          std::to_string(host::DmaSpace::current().live().size()) + " DMA blocks left");
    host::unplug_pci_device(adapter);
    driver->unload();
    t.flush(context.ndis);
    // The machine's allocation ledger after removal and unload. Both checks use &=, so each is
    // reported even when the other fails.
    const std::size_t left = context.machine.ledger().count();
    t.say("after remove and unload: " + std::to_string(left) + " allocations left, bug-check callbacks " +
          std::to_string(host::bugcheck_callback_count()));
    bool ok = context.expect_equal<std::size_t>("allocations left after remove and unload", 0, left);
    ok &= context.expect_equal<std::size_t>("bug-check callbacks after unload", 0, host::bugcheck_callback_count());
    return ok;
}
