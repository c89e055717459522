// Registers and mailboxes of the virtual machine queues and the receive filters that steer frames to them.
#pragma once

#include "platform/types.h"

// Queue-wide.
constexpr ULONG REG_LOOKAHEAD_SPLIT = 0x2400;          // bits 6-12 size (below 128), bit 5 on
constexpr ULONG LOOKAHEAD_SPLIT_ON = 0x20;
constexpr ULONG LOOKAHEAD_SPLIT_SIZE_SHIFT = 6;
constexpr ULONG LOOKAHEAD_SPLIT_BITS = 0x1FE0;         // bits 5-12
constexpr ULONG LOOKAHEAD_SPLIT_LARGEST = 128;
constexpr ULONG REG_QUEUE_STOP_STATUS = 0x240c;        // bit q: queue q busy
constexpr ULONG REG_QUEUE_RING_RESET = 0x2410;         // ((NOT (1 << q)) << 15) | 0x10f; bit 8 busy
constexpr ULONG QUEUE_RING_RESET_LOW = 0x10f;
constexpr ULONG QUEUE_RING_RESET_SHIFT = 15;
constexpr ULONG QUEUE_RING_RESET_BUSY = 0x100;
constexpr ULONG REG_QUEUE_RELEASE = 0x3c28;            // 1 << q

// Per queue q (1-16).
constexpr ULONG REG_QUEUE_RCB_STRIDE_Q = 32;
constexpr ULONG REG_QUEUE_STD_HIGH = 0x24f0;           // + 32 q
constexpr ULONG REG_QUEUE_STD_LOW = 0x24f4;
constexpr ULONG REG_QUEUE_STD_CONTROL = 0x24f8;        // (entries << 16) | QUEUE_STD_CONTROL_BITS; 2 stopped
constexpr ULONG QUEUE_STD_CONTROL_BITS = 0x17c8;
constexpr ULONG REG_QUEUE_JUMBO_HIGH = 0x24e0;
constexpr ULONG REG_QUEUE_JUMBO_LOW = 0x24e4;
constexpr ULONG REG_QUEUE_JUMBO_CONTROL = 0x24e8;      // entries << 16; 2 while set up or stopped
constexpr ULONG QUEUE_RING_DISABLED = 2;
constexpr ULONG REG_QUEUE_STATUS_HIGH = 0x3cf8;        // + 8 q (q 4-16)
constexpr ULONG REG_QUEUE_STATUS_LOW = 0x3cfc;
constexpr ULONG REG_QUEUE_STATUS_STRIDE = 8;
constexpr ULONG REG_QUEUE_COALESCING = 0x3d68;         // + 24 q: rx ticks; +4 tx ticks, +8 rx frames, ...
constexpr ULONG REG_QUEUE_COALESCING_STRIDE = 24;
constexpr ULONG QUEUE_RX_TICKS = 0;
constexpr ULONG QUEUE_TX_TICKS = 4;
constexpr ULONG QUEUE_RX_FRAMES = 8;
constexpr ULONG QUEUE_TX_FRAMES = 0xc;
constexpr ULONG QUEUE_RX_FRAMES_DURING_INT = 0x10;
constexpr ULONG QUEUE_TX_FRAMES_DURING_INT = 0x14;

// Host coalescing: update queue q's block now.
constexpr ULONG HOST_COALESCING_QUEUE_UPDATE = 0x2000;  // << (q - 1)
constexpr ULONG HOST_COALESCING_ON = 0x2;
constexpr ULONG HOST_COALESCING_QUEUE_START = 0x802;
constexpr ULONG HOST_COALESCING_CLEAR_TICKS_ON_BD = 0x400;

// Return-ring control block of queue q (q 4-16) in NIC memory: high, low, size << 16, NIC address.
constexpr ULONG NIC_QUEUE_RETURN_RCB = 0x200;           // + 16 q

constexpr ULONG queue_std_producer_mailbox(ULONG q) { return q % 2 != 0 ? 0x34c + 4 * q : 0x354 + 4 * q; }
constexpr ULONG queue_jumbo_producer_mailbox(ULONG q) {
    if (q < 12) return q % 2 != 0 ? 0x2cc + 4 * q : 0x2d4 + 4 * q;
    return q % 2 != 0 ? 0x30c + 4 * q : 0x314 + 4 * q;
}
constexpr ULONG queue_return_consumer_mailbox(ULONG q) {
    if (q < 4) return 0x284 + 8 * q;
    return q % 2 != 0 ? 0x28c + 4 * q : 0x294 + 4 * q;
}

// Receive filters: MAC address slots, VLAN rules and the steering of queue q (0 the default queue).
constexpr ULONG MAC_SLOTS_ALL = 24;
constexpr ULONG MAC_SLOTS_LOW = 4;                    // 0x410 + 8 k for slots 0-3
constexpr ULONG REG_MAC_SLOT_EXTRA_HIGH = 0x5670;     // + 8 k for slots 4-23
constexpr ULONG VLAN_RULES = 32;                      // rule 0 never handed out
constexpr ULONG REG_VLAN_RULE_CONTROL = 0x5400;       // + 4 s: VLAN_RULE_CONTROL_ON
constexpr ULONG VLAN_RULE_CONTROL_ON = 0x8000e000;
constexpr ULONG REG_VLAN_RULE_MATCH = 0x5480;         // + 4 s: (VLAN id << 16) | VLAN_RULE_MATCH_MASK
constexpr ULONG VLAN_RULE_MATCH_MASK = 0xfff;
constexpr ULONG REG_VLAN_RULE_SELECT = 0x5500;        // + 4 s: 1 << s
constexpr ULONG STEER_MAC_SLOT_VALID = 0x20;          // lane of 0x5600 + 8 q: slot | this
constexpr ULONG STEER_VLAN_VALID = 0x20;              // lane of 0x5604 + 8 q: rule | this
constexpr ULONG STEER_ENABLE = 0x80;
