// Ring, DMA, buffer-manager and host-coalescing registers, and the mailboxes.
#pragma once

#include "platform/types.h"

// The mailbox registers, always reached directly (never through the register window).
constexpr ULONG REG_MAILBOX_FIRST = 0x200;
constexpr ULONG REG_MAILBOX_LAST = 0x3ff;

constexpr ULONG REG_INTERRUPT_MAILBOX_0 = 0x204;  // vector 0 mask and acknowledge
constexpr ULONG REG_INTERRUPT_MAILBOX_STRIDE = 8;
constexpr ULONG REG_STD_PRODUCER = 0x26c;            // standard receive ring producer
constexpr ULONG REG_RETURN_CONSUMER_0 = 0x284;       // receive return ring 0 consumer (+ 8 ring)            // standard receive ring producer
constexpr ULONG REG_JUMBO_PRODUCER = 0x274;          // jumbo receive ring producer
constexpr ULONG REG_SEND_PRODUCER_ODD_BASE = 0x2fc;  // + 4 ring: send producers of odd rings with several send rings
constexpr ULONG REG_SEND_PRODUCER_0 = 0x304;         // send producer mailbox of ring 0 (+ 8 ring)
constexpr ULONG REG_SEND_NIC_PRODUCER_0 = 0x384;     // send producer of NIC-memory ring 0 (+ 8 ring)
constexpr ULONG REG_SEND_DATA_MODE = 0xc00;          // send data engine
constexpr ULONG REG_SEND_DATA_STATS_CONTROL = 0xc08;
constexpr ULONG REG_SEND_DATA_STATS_MASK = 0xc0c;
constexpr ULONG REG_SEND_DATA_DONE_MODE = 0x1000;
constexpr ULONG REG_SEND_SELECT_MODE = 0x1400;  // send ring selector
constexpr ULONG REG_SEND_SELECT_PROGRESS = 0x1440;  // send progress the hang check compares with the mailbox
constexpr ULONG REG_SEND_DESC_MODE = 0x1800;    // send descriptor engine
constexpr ULONG REG_SEND_DESC_PROGRESS = 0x1808;  // descriptors the engine fetched (hang check)
constexpr ULONG REG_SEND_DESC_DONE_MODE = 0x1c00;
constexpr ULONG REG_RX_PLACEMENT_MODE = 0x2000;  // receive list placement
constexpr ULONG REG_RX_PLACEMENT_STATS_CONTROL = 0x2010;
constexpr ULONG REG_RX_PLACEMENT_STATS_ENABLE = 0x2014;
constexpr ULONG REG_READ_DMA_MASK = 0x2018;
constexpr ULONG REG_RX_DATA_MODE = 0x2400;   // receive data and descriptor engine
constexpr ULONG REG_JUMBO_RCB = 0x2440;  // jumbo ring control block: host address high, low, length/flags, NIC address
constexpr ULONG REG_JUMBO_RCB_HOST_LOW = 0x2444;
constexpr ULONG REG_JUMBO_RCB_FLAGS = 0x2448;
constexpr ULONG REG_JUMBO_RCB_NIC_ADDRESS = 0x244c;
constexpr ULONG REG_STD_RCB = 0x2450;  // standard ring control block
constexpr ULONG REG_MINI_RCB_FLAGS = 0x2468;
constexpr ULONG REG_RX_DATA_DONE_MODE = 0x2800;
constexpr ULONG REG_RX_DESC_MODE = 0x2c00;  // receive descriptor engine
constexpr ULONG REG_STD_REPLENISH_THRESHOLD = 0x2c18;
constexpr ULONG REG_JUMBO_REPLENISH_THRESHOLD = 0x2c1c;
constexpr ULONG REG_STD_REPLENISH_LOW_WATER = 0x2d00;
constexpr ULONG REG_JUMBO_REPLENISH_LOW_WATER = 0x2d04;
constexpr ULONG REG_RX_DESC_DONE_MODE = 0x3000;
constexpr ULONG REG_RX_SELECT_MODE = 0x3400;
constexpr ULONG REG_DUNMO_STATUS_FIELDS = 0x344c;
constexpr ULONG REG_BUFFER_FREE_MODE = 0x3800;
constexpr ULONG REG_HOST_COALESCING = 0x3c00;  // host coalescing mode
constexpr ULONG REG_RX_COALESCING_TICKS = 0x3c08;
constexpr ULONG REG_TX_COALESCING_TICKS = 0x3c0c;
constexpr ULONG REG_RX_MAX_COALESCED_FRAMES = 0x3c10;
constexpr ULONG REG_TX_MAX_COALESCED_FRAMES = 0x3c14;
constexpr ULONG REG_RX_COALESCING_TICKS_DURING_INT = 0x3c18;
constexpr ULONG REG_TX_COALESCING_TICKS_DURING_INT = 0x3c1c;
constexpr ULONG REG_RX_MAX_COALESCED_FRAMES_DURING_INT = 0x3c20;
constexpr ULONG REG_TX_MAX_COALESCED_FRAMES_DURING_INT = 0x3c24;
constexpr ULONG REG_STATS_COALESCING_TICKS = 0x3c28;
constexpr ULONG REG_STATS_BLOCK_HOST_HIGH = 0x3c30;
constexpr ULONG REG_STATS_BLOCK_HOST_LOW = 0x3c34;
constexpr ULONG REG_STATUS_BLOCK_HOST_HIGH = 0x3c38;
constexpr ULONG REG_STATUS_BLOCK_HOST_LOW = 0x3c3c;
constexpr ULONG REG_STATS_BLOCK_NIC_ADDRESS = 0x3c40;
constexpr ULONG REG_STATUS_BLOCK_NIC_ADDRESS = 0x3c44;
constexpr ULONG REG_VECTOR_STATUS_BLOCK_HIGH = 0x3d00;  // + 8 v: status block of vector v
constexpr ULONG REG_VECTOR_STATUS_BLOCK_LOW = 0x3d04;
constexpr ULONG REG_VECTOR_STATUS_BLOCK_STRIDE = 8;
constexpr ULONG REG_VECTOR_COALESCING_BASE = 0x3d80;  // + REG_VECTOR_COALESCING_STRIDE v: coalescing of vector v
constexpr ULONG REG_VECTOR_COALESCING_STRIDE = 0x18;
// Receive queues of the virtual machine queues (queue q).
constexpr ULONG REG_QUEUE_STEERING_LOW = 0x5600;      // + 8 q
constexpr ULONG REG_QUEUE_STEERING_HIGH = 0x5604;     // + 8 q
constexpr ULONG REG_QUEUE_STEERING_STRIDE = 8;
constexpr ULONG REG_QUEUE_STD_RCB_FLAGS = 0x24f8;     // + 32 q
constexpr ULONG REG_QUEUE_JUMBO_RCB_FLAGS = 0x24e8;   // + 32 q
constexpr ULONG REG_QUEUE_RCB_STRIDE = 32;
constexpr ULONG REG_RX_QUEUE_BUSY = 0x240c;           // bit q: queue q still busy after it was disabled
// Words of one vector's coalescing block.
constexpr ULONG VECTOR_RX_TICKS = 0;
constexpr ULONG VECTOR_TX_TICKS = 4;
constexpr ULONG VECTOR_RX_FRAMES = 8;
constexpr ULONG VECTOR_TX_FRAMES = 0xc;
constexpr ULONG VECTOR_RX_FRAMES_DURING_INT = 0x10;
constexpr ULONG VECTOR_TX_FRAMES_DURING_INT = 0x14;
constexpr ULONG REG_MEMORY_ARBITER_MODE = 0x4000;
constexpr ULONG REG_BUFFER_MANAGER = 0x4400;  // buffer manager mode
constexpr ULONG REG_BUFFER_POOL_BASE = 0x4408;
constexpr ULONG REG_BUFFER_POOL_LENGTH = 0x440c;
constexpr ULONG REG_DMA_LOW_WATER_MARK = 0x4410;
constexpr ULONG REG_RX_MAC_LOW_WATER_MARK = 0x4414;
constexpr ULONG REG_BUFFER_HIGH_WATER_MARK = 0x4418;
constexpr ULONG REG_DESC_POOL_BASE = 0x442c;
constexpr ULONG REG_DESC_POOL_LENGTH = 0x4430;
constexpr ULONG REG_DESC_POOL_LOW_WATER_MARK = 0x4434;
constexpr ULONG REG_DESC_POOL_HIGH_WATER_MARK = 0x4438;
constexpr ULONG REG_READ_DMA_MODE = 0x4800;
constexpr ULONG REG_READ_DMA_STATUS = 0x4804;   // non-zero: a read DMA error
constexpr ULONG REG_READ_DMA_PENDING = 0x4834;
constexpr ULONG REG_READ_DMA_EXTRA_CONTROL = 0x4900;
constexpr ULONG REG_WRITE_DMA_MODE = 0x4c00;
constexpr ULONG REG_WRITE_DMA_STATUS = 0x4c04;  // non-zero: a write DMA error
constexpr ULONG REG_INTERRUPT_MAILBOX_0_0C = 0x5804;  // family 0xc: vector 0 mailbox
constexpr ULONG REG_STD_PRODUCER_0C = 0x586c;         // family 0xc: standard receive ring producer
constexpr ULONG REG_RETURN_CONSUMER_0_0C = 0x5884;    // family 0xc: return ring 0 consumer (+ 8 ring)
constexpr ULONG REG_SEND_PRODUCER_0_0C = 0x5904;      // family 0xc: send producer of ring 0 (+ 8 ring)
constexpr ULONG REG_SEND_NIC_PRODUCER_0_0C = 0x5984;  // family 0xc: send producer of NIC-memory ring 0 (+ 8 ring)
constexpr ULONG REG_QUEUE_RESET = 0x5c00;             // flow-through queues: all ones, then 0
constexpr ULONG REG_MSI_MODE = 0x6000;
constexpr ULONG REG_DMA_DONE_MODE = 0x6400;

// The enable bit of every block's mode register; reading it back clear shows the block stopped.
constexpr ULONG BLOCK_MODE_ENABLE = 2;

// REG_MSI_MODE bits.
constexpr ULONG MSI_MODE_ENABLE = 2;
constexpr ULONG MSI_MODE_NO_ONE_SHOT = 0x20;
constexpr ULONG MSI_MODE_MULTI_VECTOR = 0x80;

// The interrupt mailbox of vector v: 1 masks it, tag << 24 acknowledges the status block and unmasks it.
constexpr ULONG interrupt_mailbox(bool family_c, ULONG v) {
    if (family_c) return REG_INTERRUPT_MAILBOX_0_0C + REG_INTERRUPT_MAILBOX_STRIDE * v;
    if (v < 5) return REG_INTERRUPT_MAILBOX_0 + REG_INTERRUPT_MAILBOX_STRIDE * v;
    return v % 2 == 0 ? 0x210 + 4 * v : 0x218 + 4 * v;  // 6, 5, 8, 7, ... at 0x228, 0x22c, ... 0x254
}
constexpr ULONG return_consumer_mailbox(bool family_c, ULONG r) {
    return (family_c ? REG_RETURN_CONSUMER_0_0C : REG_RETURN_CONSUMER_0) + 8 * r;
}
constexpr ULONG send_producer_mailbox(bool family_c, bool several_rings, ULONG t) {
    if (family_c) return REG_SEND_PRODUCER_0_0C + 8 * t;
    if (several_rings) return t % 2 == 0 ? REG_SEND_PRODUCER_0 + 4 * t : REG_SEND_PRODUCER_ODD_BASE + 4 * t;
    return REG_SEND_PRODUCER_0 + 8 * t;
}
constexpr ULONG nic_send_producer_mailbox(bool family_c, ULONG t) {
    return (family_c ? REG_SEND_NIC_PRODUCER_0_0C : REG_SEND_NIC_PRODUCER_0) + 8 * t;
}
