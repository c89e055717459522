// MAC registers: modes, PHY access, receive steering and the SerDes port.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_MAC_MODE = 0x400;    // mac_mode: port mode, link, blocks enable (bits 21-23)
constexpr ULONG REG_MAC_STATUS = 0x404;  // link and configuration change events
constexpr ULONG REG_LED_CONTROL = 0x40c;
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
constexpr ULONG REG_MAC_EXTRA_CONTROL = 0x5a0;
constexpr ULONG REG_SERDES_CONTROL = 0x5b0;
constexpr ULONG REG_SERDES_STATUS = 0x5b4;    // bit 8: SerDes strap
constexpr ULONG REG_RSS_TABLE_FIRST = 0x630;  // 16 words of the indirection table
constexpr ULONG REG_RSS_TABLE_LAST = 0x66c;
constexpr ULONG REG_RSS_KEY_FIRST = 0x670;  // 10 words of the hash key
constexpr ULONG REG_RSS_KEY_LAST = 0x694;

// REG_MAC_MODE: the three enable bits that block control turns on and off together.
constexpr ULONG MAC_MODE_BLOCK_ENABLES = 0xe00000;
