// NIC-memory words the driver reads and writes, by address.
#pragma once

#include "platform/types.h"

constexpr ULONG NIC_SEND_RCBS = 0x100;     // send ring control blocks
constexpr ULONG NIC_RETURN_RCBS = 0x200;   // return ring control blocks
constexpr ULONG NIC_SCRATCH_AREA = 0x300;  // cleared at initialise, NIC_SCRATCH_AREA_LENGTH bytes
constexpr ULONG NIC_SCRATCH_AREA_LENGTH = 0x800;
constexpr ULONG NIC_BOOT_MAILBOX = 0xb50;  // reset signature and its complement
constexpr ULONG NIC_BOOT_CONFIG_SIGNATURE = 0xb54;
constexpr ULONG NIC_BOOT_CONFIG = 0xb58;
constexpr ULONG NIC_BOOT_VERSION = 0xb5c;
constexpr ULONG NIC_BOOT_PHY_ID = 0xb74;
constexpr ULONG NIC_MANAGEMENT_COMMAND = 0xb78;
constexpr ULONG NIC_MANAGEMENT_LENGTH = 0xb7c;
constexpr ULONG NIC_MANAGEMENT_DATA = 0xb80;
constexpr ULONG NIC_PROBE_WORD = 0xc00;  // written through the direct view to find out whether it works
constexpr ULONG NIC_DRIVER_STATE = 0xc04;
constexpr ULONG NIC_MAC_ADDRESS_HIGH = 0xc14;  // MAC signature in bits 16-31
constexpr ULONG NIC_MAC_ADDRESS_LOW = 0xc18;
constexpr ULONG NIC_FIBRE_REQUEST = 0xc1c;  // fibre mark in bits 16-31; the management firmware's link report
constexpr ULONG NIC_WAKE_MAILBOX = 0xd30;
constexpr ULONG NIC_WAKE_PACKET = 0xd6c;    // wake packet descriptor (bits 31-12 first block, 11-0 length)
constexpr ULONG NIC_PROXY_WORD = 0xd68;     // the management firmware's offload block ("MSP0") from here on
constexpr ULONG NIC_PROXY_WORD_B = 0xd70;
constexpr ULONG NIC_PROXY_WORD_C = 0xd74;
constexpr ULONG NIC_PROXY_WORD_D = 0xd78;
constexpr ULONG NIC_PROXY_WORD_E = 0xd7c;
constexpr ULONG NIC_OFFLOAD_SIGNATURE = 0xd80;  // "MSP0"; also the matched pattern's index after a wake
constexpr ULONG NIC_WAKE_PATTERN_INDEX = NIC_OFFLOAD_SIGNATURE;  // read after a wake
constexpr ULONG NIC_OFFLOAD_PRESENCE = 0xd84;   // presence bits 31-16, station address bytes 0-1
constexpr ULONG NIC_OFFLOAD_STATION = 0xd88;
constexpr ULONG NIC_OFFLOAD_ARP = 0xd8c;        // + 4 i
constexpr ULONG NIC_OFFLOAD_NS = 0xd94;         // + 16 a
constexpr ULONG NIC_OFFLOAD_NS_TARGETS = 0xdb4; // + 16 k
constexpr ULONG NIC_KEEP_ALIVE = 0x9008;        // + 128 n: interval, length, frame words
constexpr ULONG NIC_KEEP_ALIVE_STRIDE = 0x80;
constexpr ULONG NIC_BOOT_CONFIG_2 = 0xd34;
constexpr ULONG NIC_BOOT_CONFIG_3 = 0xd38;
constexpr ULONG NIC_BOOT_CONFIG_4 = 0xd3c;
constexpr ULONG NIC_SERDES_CONFIG = 0xdf8;
constexpr ULONG NIC_POWER_STRAPS = 0xe00;  // the strap word when its low 16 bits name REG_POWER_STRAPS
constexpr ULONG NIC_SEND_RING_0 = 0x4000;  // send ring 0 in NIC memory (+ 0x800 ring)
constexpr ULONG NIC_DIRECT_VIEW = 0x8000;  // register offset of NIC memory 0-0x7fff
constexpr ULONG NIC_PROGRAM_BASE = 0x10000;
// Pattern-match memory by family group, and the management firmware's pattern bitmap.
constexpr ULONG NIC_PATTERN_MEMORY_LEGACY = 0x4000;
constexpr ULONG NIC_PATTERN_MEMORY_LATER = 0x8000;
constexpr ULONG NIC_PATTERN_MEMORY_MULTI_FUNCTION = 0x20000;
constexpr ULONG NIC_MGMT_PATTERNS_LEGACY = 0x4000;
constexpr ULONG NIC_MGMT_PATTERNS_LATER = 0x6000;
constexpr ULONG NIC_MGMT_PATTERNS_MULTI_FUNCTION = 0x24000;  // where the internal-processor programs load
// Send ring 0 in NIC memory through the direct view.
constexpr ULONG REG_NIC_SEND_RING_0 = NIC_DIRECT_VIEW + NIC_SEND_RING_0;

// NIC_WAKE_MAILBOX bits the driver sets.
constexpr ULONG WAKE_MAILBOX_SHUTDOWN = 0x1;
constexpr ULONG WAKE_MAILBOX_LOW_POWER = 0x2;
constexpr ULONG WAKE_MAILBOX_MAGIC_PACKET = 0x4;
constexpr ULONG WAKE_MAILBOX_PATTERN = 0x8;
// NIC_WAKE_PACKET: bits 31-20 read 0xace when the wake carried no packet (bits 3-0 give its kind).
constexpr ULONG WAKE_DESCRIPTOR_NO_PACKET = 0xace;
// The saved wake packet: 128-byte blocks, the first 30 words of each holding packet bytes (first in bits 31-24).
constexpr ULONG WAKE_PACKET_BLOCK_BYTES = 128;
constexpr ULONG WAKE_PACKET_WORDS_PER_BLOCK = 30;
