// Receive buffers: one record per buffer the chip can fill, kept on the adapter's free list.
#pragma once

#include "platform/ndis_nbl.h"

struct RxBuffer {
    RxBuffer* next;
    ULONG size;
    PVOID virtual_address;
    ULONG physical_low;
    ULONG physical_high;
    MDL* mdl;
    NET_BUFFER_LIST* nbl;
    // With header/data split (queues only): the header area and the data part.
    PVOID header_virtual_address;
    ULONG header_physical_low;
    ULONG header_physical_high;
    ULONG header_size;
    ULONG data_size;
    // Ring bookkeeping of the chip layer: the kind of buffer (1 standard, 3 jumbo), the descriptor and slot of its
    // last posting, the RSS hash the chip reported, and a mark used while the free list is rebuilt.
    ULONG type;
    UCHAR* posted_descriptor;
    ULONG posted_index;
    ULONG rss_hash;
    UCHAR marked;
    // What the receive path learnt of the frame in it: drop mark, length without the check sequence, receive
    // flags (RX_FLAG_*), tag, the chip's checksum results, hash type bits and the return ring that delivered it.
    UCHAR drop;
    USHORT rx_flags;
    USHORT vlan_tag;
    USHORT ip_checksum;
    USHORT l4_checksum;
    USHORT rss_type;
    UCHAR return_ring;
    ULONG received_length;
};

// Receive records are cut from the packet-record pool in slots of this size.
constexpr ULONG RX_RECORD_SIZE = 128;
static_assert(sizeof(RxBuffer) <= RX_RECORD_SIZE);
constexpr ULONG RX_RECORD_STANDARD = 1;
constexpr ULONG RX_RECORD_JUMBO = 3;

constexpr ULONG RX_SPLIT_HEADER_SIZE = 128;

// Receive flags of a buffer.
constexpr USHORT RX_FLAG_VLAN = 0x1;
constexpr USHORT RX_FLAG_IP_CHECKSUM = 0x2;
constexpr USHORT RX_FLAG_L4_CHECKSUM = 0x4;
constexpr USHORT RX_FLAG_TCP = 0x8;
constexpr USHORT RX_FLAG_RSS_HASH = 0x80;
constexpr USHORT RX_FLAG_IPV6 = 0x100;
constexpr USHORT RX_FLAG_IPSEC_NOT_PROCESSED = 0x400;
constexpr USHORT RX_FLAG_IPSEC_AUTH_FAILED = 0x1000;
constexpr USHORT RX_FLAG_IPSEC_DECRYPT_FAILED = 0x2000;
constexpr USHORT RX_FLAG_IPSEC_REPLAY = 0x4000;
constexpr USHORT RX_FLAG_IPSEC_OTHER = 0x8000;
