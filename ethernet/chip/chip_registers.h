// Register names of the chip's mailboxes and of the registers the interrupt, send and receive paths touch.
#pragma once

#include "platform/types.h"

// Configuration dword 0x70 as mirrored in the register space: bit 1 set while no interrupt is asserted.
constexpr ULONG REG_PCI_STATE = 0x70;
constexpr ULONG PCI_STATE_INTERRUPT_NOT_ACTIVE = 0x2;
// Configuration dword 0xA0: the MSI-X capability's control word (bit 31 enabled).
constexpr ULONG CFG_MSIX_CONTROL = 0xA0;
constexpr ULONG MSIX_ENABLED = 0x80000000;

constexpr ULONG REG_MAC_MODE = 0x400;
constexpr ULONG MAC_MODE_BIT21 = 0x200000;
constexpr ULONG REG_RX_MODE_REGISTER = 0x468;
constexpr ULONG REG_SEND_INITIATOR_MODE = 0x1800;
constexpr ULONG REG_HOST_COALESCING_MODE = 0x3C00;
constexpr ULONG REG_FTQ_RESET = 0x5C00;
constexpr ULONG REG_EEE_CONTROL = 0x36B0;
constexpr ULONG REG_MGMT_EVENT = 0x6810;
constexpr ULONG MGMT_EVENT_PENDING = 0x1;
constexpr ULONG REG_L1_DEBOUNCE = 0x7D28;

// Per-queue coalescing registers of a vector c (virtual machine queues).
constexpr ULONG REG_QUEUE_COALESCE_A = 0x5600;  // + 8 c
constexpr ULONG REG_QUEUE_COALESCE_B = 0x5604;  // + 8 c
constexpr ULONG REG_QUEUE_TICKS = 0x24F8;       // + 32 c
constexpr ULONG REG_QUEUE_FRAMES = 0x24E8;      // + 32 c
constexpr ULONG REG_QUEUE_ENABLE = 0x560;
constexpr ULONG REG_QUEUE_BUSY = 0x240C;

// The interrupt mailbox of vector v: 1 masks, tag << 24 acknowledges and unmasks.
constexpr ULONG REG_INTERRUPT_MAILBOX_0 = 0x204;
constexpr ULONG REG_INTERRUPT_MAILBOX_0C = 0x5804;
constexpr ULONG interrupt_mailbox(bool family_c, ULONG v) {
    if (family_c) return REG_INTERRUPT_MAILBOX_0C + 8 * v;
    if (v < 5) return REG_INTERRUPT_MAILBOX_0 + 8 * v;
    return v % 2 == 0 ? 0x210 + 4 * v : 0x218 + 4 * v;
}

// Receive return ring r's consumer mailbox.
constexpr ULONG return_consumer_mailbox(bool family_c, ULONG r) { return (family_c ? 0x5884 : 0x284) + 8 * r; }
// Send ring t's producer mailbox (host ring) and its NIC-memory twin.
constexpr ULONG send_producer_mailbox(bool family_c, bool several_rings, ULONG t) {
    if (family_c) return 0x5904 + 8 * t;
    if (several_rings) return t % 2 == 0 ? 0x304 + 4 * t : 0x2FC + 4 * t;
    return 0x304 + 8 * t;
}
constexpr ULONG nic_send_producer_mailbox(bool family_c, ULONG t) { return (family_c ? 0x5984 : 0x384) + 8 * t; }

// Status block fields (little-endian, 16 bits unless noted).
constexpr ULONG STATUS_WORD = 0x00;          // 32 bits: bit 0 updated, bit 1 link changed
constexpr ULONG STATUS_UPDATED = 0x1;
constexpr ULONG STATUS_TAG = 0x04;           // low 8 bits
constexpr ULONG STATUS_STD_CONSUMER = 0x0A;
constexpr ULONG STATUS_JUMBO_CONSUMER = 0x08;
constexpr ULONG STATUS_JUMBO_CONSUMER_EXTENDED = 0x14;
constexpr ULONG status_send_consumer(ULONG t) { return 0x12 + 4 * t; }
