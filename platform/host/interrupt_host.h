// Host side of miniport interrupts: one registration per adapter, its pending ISR deliveries and queued DPCs.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "host/pci_bus.h"
#include "platform/interrupt.h"

namespace host {

// Handed out as the NDIS interrupt handle.
struct InterruptRegistration {
    static constexpr std::uint32_t kMagic = 0x494E5452;  // "INTR"
    std::uint32_t magic = kMagic;
    NDIS_HANDLE adapter = nullptr;
    PciSlot* slot = nullptr;
    NDIS_HANDLE context = nullptr;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS characteristics{};
    NDIS_INTERRUPT_TYPE type = NDIS_CONNECT_LINE_BASED;
    unsigned messages = 0;
    std::vector<std::byte> message_table;  // IO_INTERRUPT_MESSAGE_INFO with one entry per message

    // Scheduled deliveries: one pending ISR per source (line = ~0u, else the message), one DPC per source and processor.
    static constexpr unsigned kLine = ~0u;
    std::map<unsigned, std::uint64_t> pending_isr;
    std::map<std::pair<unsigned, unsigned>, std::uint64_t> pending_dpc;
    // Routines of it running now, on any processor (a flush or a deregistration waits for them to end).
    unsigned isrs_running = 0;
    unsigned dpcs_running = 0;

    // What happened, for tests and transcripts.
    std::uint64_t isr_calls = 0;
    std::uint64_t isr_claimed = 0;
    std::uint64_t dpc_calls = 0;
    std::uint64_t sync_calls = 0;
};

// Delivers an interrupt from source (a message, or kLine) on a processor: schedules the ISR unless one is pending.
void deliver_interrupt(InterruptRegistration& interrupt, unsigned source, unsigned processor);
// Queues the DPC of source on a processor unless it is already queued there. Returns whether it was queued.
bool queue_interrupt_dpc(InterruptRegistration& interrupt, unsigned source, unsigned processor, PVOID dpc_context);
// True while any DPC of any registration is queued or running.
bool any_dpc_queued();

}  // namespace host
