// Chip reset, internal-processor halt and block control.
#pragma once

#include "common/adapter.h"

// Functional blocks (mask bits of set_blocks_state).
constexpr ULONG BLOCK_READ_DMA = 0x1;
constexpr ULONG BLOCK_RX_MODE = 0x800;
constexpr ULONG BLOCK_HOST_COALESCING = 0x400;
constexpr ULONG BLOCK_WRITE_DMA = 0x10;
constexpr ULONG BLOCK_TX_MODE = 0x40000;
constexpr ULONG BLOCK_BUFFER_MANAGER = 0x100000;
constexpr ULONG BLOCK_MAC_MODE = 0x200000;
constexpr ULONG BLOCKS_DISABLE = 2;  // set_blocks_state operation; any other value enables

void fw_write_reset_signature(AdapterContext* ctx);
void fw_poll_boot_done(AdapterContext* ctx);
// True when a halt loop ran out.
bool cpu_halt(AdapterContext* ctx, ULONG processor);
bool cpu_halt_all(AdapterContext* ctx, ULONG processor);
bool cpu_pause(AdapterContext* ctx);
// 0, or 1 when a block did not stop or the mask holds an unknown bit (the rest is then left alone).
ULONG set_blocks_state(AdapterContext* ctx, ULONG mask, ULONG operation);
void reset_blocks(AdapterContext* ctx);
void mac_stop(AdapterContext* ctx);
void dma_engines_stop(AdapterContext* ctx);
void core_clock_reset(AdapterContext* ctx);
ULONG chip_core_reset(AdapterContext* ctx);
void chip_reset_for_probe(AdapterContext* ctx);
// The management firmware's pause (NIC memory 0xb78 = 2, register 0x6810 bit 14) with its wait.
void management_pause(AdapterContext* ctx, ULONG polls, ULONG poll_us);
// The fibre request word for NIC memory 0xc1c (0 in diagnostic mode).
ULONG fibre_request_word(AdapterContext* ctx);
// Writes the fibre request word when the boot code sets up the fibre link.
void write_fibre_request(AdapterContext* ctx);
// Asks for the NVRAM arbitration and polls for the grant; false when it never came.
bool request_nvram_arbitration(AdapterContext* ctx, ULONG polls, ULONG poll_us);
// The PCI state word (configuration 0x70) written back after a core reset, from the one read before it.
ULONG pci_state_after_reset(const AdapterContext* ctx, ULONG state_before);
// Clears bit 17 of the PCI-X capability's first word.
void pcix_relaxed_ordering_off(AdapterContext* ctx);
// The clock-run bits of register 0x74 on family 3, when clock run is enabled.
void clkrun_family3(AdapterContext* ctx);
