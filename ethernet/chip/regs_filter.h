// Receive-filter registers (address slots, multicast hash, receive rules) and the IPsec command block.
#pragma once

#include "platform/types.h"

constexpr ULONG REG_MAC_ADDR_HIGH_0 = 0x410;      // + 8 n, slots 0-3: address bytes 0-1
constexpr ULONG REG_MAC_ADDR_LOW_0 = 0x414;       // + 8 n: bytes 2-5, byte 2 in bits 31-24
constexpr ULONG MAC_ADDR_SLOT_STRIDE = 8;
constexpr ULONG MAC_ADDR_SLOTS = 4;
constexpr ULONG REG_MAC_ADDR_EXTRA_HIGH_0 = 0x530;  // + 8 k, k = 0-11 on family codes 1 and 2
constexpr ULONG MAC_ADDR_EXTRA_SLOTS = 12;
constexpr ULONG REG_MULTICAST_HASH_0 = 0x470;     // four words, 128 bits
constexpr ULONG MULTICAST_HASH_WORDS = 4;
constexpr ULONG REG_RX_RULE_CONTROL_0 = 0x480;    // + 8 r: control word, then value word
constexpr ULONG REG_RX_RULE_VALUE_0 = 0x484;
constexpr ULONG RX_RULE_STRIDE = 8;

// REG_RX_MODE bits the filter owns.
constexpr ULONG RX_MODE_PROMISCUOUS = 0x100;
constexpr ULONG RX_MODE_BITS_6_5 = 0x60;
constexpr ULONG RX_MODE_REJECT_BROADCAST = 0x800;  // family code 0xc

// Receive rules 0 and 1: broadcast taken (rules off) or refused (destination all ones).
constexpr ULONG RX_RULE_BROADCAST_OK_CONTROL = 0x42000000;
constexpr ULONG RX_RULE_BROADCAST_OK_VALUE = 0x7FFFFFFF;
constexpr ULONG RX_RULE_DROP_BROADCAST_0_CONTROL = 0xC2000000;
constexpr ULONG RX_RULE_DROP_BROADCAST_1_CONTROL = 0x86000004;
constexpr ULONG RX_RULE_DROP_BROADCAST_VALUE = 0xFFFFFFFF;

// IPsec command block.
constexpr ULONG REG_IPSEC_COMMAND = 0x4A00;       // bits 0-15 index, 24-26 command, 27 go, 23 done, 20-22 error
constexpr ULONG REG_IPSEC_ADDRESS_LOW = 0x4A04;
constexpr ULONG REG_IPSEC_ADDRESS_HIGH = 0x4A08;
constexpr ULONG IPSEC_COMMAND_KEEP = 0xF8FF0000;
constexpr ULONG IPSEC_COMMAND_GO = 0x8000000;
constexpr ULONG IPSEC_COMMAND_DONE = 0x800000;
constexpr ULONG IPSEC_COMMAND_ERROR = 0x700000;
constexpr ULONG IPSEC_COMMAND_SHIFT = 24;
constexpr ULONG IPSEC_CMD_LOAD = 0;
constexpr ULONG IPSEC_CMD_INVALIDATE = 1;
