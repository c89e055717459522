// MAC registers: modes, PHY access, receive steering and the SerDes port.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_MAC_MODE = 0x400;    // mac_mode: port mode, link, blocks enable (bits 21-23)
constexpr ULONG REG_MAC_STATUS = 0x404;  // link and configuration change events
constexpr ULONG REG_LED_CONTROL = 0x40c;
constexpr ULONG REG_WOL_PATTERN_POINTER = 0x430;  // pattern-match memory base seen by the MAC
constexpr ULONG REG_WOL_PATTERN_CONFIG = 0x434;
constexpr ULONG REG_TX_BACKOFF_SEED = 0x438;  // sum of the MAC address bytes, 10 bits
constexpr ULONG REG_RX_MTU = 0x43c;
constexpr ULONG REG_MI_COMM = 0x44c;  // PHY register access
constexpr ULONG REG_MI_STATUS = 0x450;
constexpr ULONG REG_MI_MODE = 0x454;     // PHY auto-polling and clock
constexpr ULONG REG_TX_MODE = 0x45c;     // tx_mode
constexpr ULONG REG_TX_LENGTHS = 0x464;
constexpr ULONG REG_RX_MODE = 0x468;     // rx_mode
constexpr ULONG REG_RX_PLACEMENT_CONFIG = 0x500;
constexpr ULONG REG_RX_LOW_WATER_MARK = 0x504;
constexpr ULONG REG_INDEXED_HANDSHAKE_BASE = 0x508;  // + 4 n: handshake of indexed register n
constexpr ULONG REG_INDEXED_VALUE_BASE = 0x520;      // + 4 n: value of indexed register n (n < 6)
constexpr ULONG REG_RX_QUEUE_ENABLE = 0x560;         // bit c: receive queue c
constexpr ULONG REG_SERDES_CONFIG = 0x590;
constexpr ULONG REG_SERDES_CONFIG_2 = 0x594;
constexpr ULONG REG_MAC_EXTRA_CONTROL = 0x5a0;
constexpr ULONG REG_SERDES_CONTROL = 0x5b0;
constexpr ULONG REG_SERDES_STATUS = 0x5b4;    // bit 8: SerDes strap
constexpr ULONG REG_RSS_TABLE_FIRST = 0x630;  // 16 words of the indirection table
constexpr ULONG REG_RSS_TABLE_LAST = 0x66c;
constexpr ULONG REG_RSS_KEY_FIRST = 0x670;  // 10 words of the hash key
constexpr ULONG REG_RSS_KEY_LAST = 0x694;

// REG_MAC_MODE: the three enable bits that block control turns on and off together.
constexpr ULONG MAC_MODE_BLOCK_ENABLES = 0xe00000;
constexpr ULONG MAC_MODE_BIT21 = 0x200000;  // the first of them, cleared when the interrupt sources stop

// MAC statistics registers (clear on read) that the driver folds into its 64-bit software counters.
constexpr ULONG MAC_STATS_REGISTERS[] = {0x800, 0x808, 0x80c, 0x810, 0x818, 0x81c, 0x820, 0x824, 0x82c, 0x830,
                                         0x86c, 0x870, 0x874, 0x880, 0x888, 0x88c, 0x890, 0x894, 0x898, 0x89c,
                                         0x8a0, 0x8a4, 0x8a8, 0x8ac, 0x8b0, 0x8b4, 0x8b8, 0x224c};
constexpr ULONG REG_RX_DISCARDS = 0x2250;        // receive discards
constexpr ULONG REG_RX_ERRORS_EXTRA = 0x2254;
constexpr ULONG REG_RX_DISCARD_FLAG = 0x3c48;    // bit 6: a frame was discarded (Velka, early Pirel and Dunmo)
constexpr ULONG RX_DISCARD_FLAG_SEEN = 0x40;

// Per virtual machine queue n (1-16) receive counters, at stride 0x20 from queue 1.
constexpr ULONG REG_VMQ_RX_OCTETS = 0xa10;
constexpr ULONG REG_VMQ_RX_PACKETS_A = 0xa18;
constexpr ULONG REG_VMQ_RX_PACKETS_B = 0xa1c;
constexpr ULONG VMQ_RX_STATS_STRIDE = 0x20;
// The diagnostic pulse output and the three EEE state words the private diagnostics read.
constexpr ULONG REG_PULSE = 0x36e4;
constexpr ULONG PULSE_BIT = 0x800000;
constexpr ULONG REG_EEE_STATE[3] = {0x36c4, 0x36c8, 0x36cc};
