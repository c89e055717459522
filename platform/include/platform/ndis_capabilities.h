// Wake-up, power-management and receive-scaling capability records (byte layouts, sizes checked).
#pragma once

#include <cstddef>

#include "platform/types.h"

// Wake-up capabilities: the lowest device power state (1 = D0 .. 4 = D3) from which each wake works; 0 = none.
struct NDIS_PM_WAKE_UP_CAPABILITIES {
    ULONG MinMagicPacketWakeUp;
    ULONG MinPatternWakeUp;
    ULONG MinLinkChangeWakeUp;
};
// Flags plus the three wake-up minima give four ULONGs, 4 * 4 = 16 bytes. This is the size
// NDIS_SIZEOF_PNP_CAPABILITIES names for the general attributes' PowerManagementCapabilities
// pointer.
struct NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
};
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);

constexpr UCHAR NDIS_PM_CAPABILITIES_REVISION_1 = 1;
constexpr UCHAR NDIS_PM_CAPABILITIES_REVISION_2 = 2;
constexpr USHORT NDIS_SIZEOF_PM_CAPABILITIES = 60;
constexpr ULONG NDIS_PM_WAKE_PACKET_INDICATION_SUPPORTED = 0x00000001;
constexpr ULONG NDIS_PM_WOL_BITMAP_PATTERN_SUPPORTED = 0x00000001;
constexpr ULONG NDIS_PM_WOL_MAGIC_PACKET_SUPPORTED = 0x00000002;
constexpr ULONG NDIS_PM_PROTOCOL_OFFLOAD_ARP_SUPPORTED = 0x00000001;
constexpr ULONG NDIS_PM_PROTOCOL_OFFLOAD_NS_SUPPORTED = 0x00000002;

struct NDIS_PM_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG SupportedWoLPacketPatterns;
    ULONG NumTotalWoLPatterns;
    ULONG MaxWoLPatternSize;
    ULONG MaxWoLPatternOffset;
    ULONG MaxWoLPacketSaveBuffer;
    ULONG SupportedProtocolOffloads;
    ULONG NumArpOffloadIPv4Addresses;
    ULONG NumNSOffloadIPv6Addresses;
    // The same three wake-up minima as NDIS_PM_WAKE_UP_CAPABILITIES, in the same order, inline in
    // the extended record.
    ULONG MinMagicPacketWakeUp;
    ULONG MinPatternWakeUp;
    ULONG MinLinkChangeWakeUp;
    ULONG SupportedWakeUpEvents;
    ULONG MediaSpecificWakeUpEvents;
};
static_assert(sizeof(NDIS_PM_CAPABILITIES) == NDIS_SIZEOF_PM_CAPABILITIES);
// The asserted size of 60 with fourteen ULONGs after Header makes the header 60 - 14 * 4 = 4
// bytes. Nine ULONGs precede this field, so its offset is 4 + 9 * 4 = 40.
static_assert(offsetof(NDIS_PM_CAPABILITIES, MinMagicPacketWakeUp) == 40);

constexpr UCHAR NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES = 20;
constexpr ULONG NDIS_RSS_CAPS_MESSAGE_SIGNALED_INTERRUPTS = 0x01000000;
constexpr ULONG NDIS_RSS_CAPS_CLASSIFICATION_AT_ISR = 0x02000000;
constexpr ULONG NDIS_RSS_CAPS_USING_MSI_X = 0x08000000;
constexpr ULONG NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV4 = 0x00000100;
constexpr ULONG NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV6 = 0x00000200;

// Header 4 + three ULONGs 12 + two USHORTs 4 = 20 bytes with no padding, as asserted below.
// CapabilitiesFlags takes the interrupt bits in its high byte and the hash-type bits in its low
// word.
struct NDIS_RECEIVE_SCALE_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;
    ULONG CapabilitiesFlags;
    ULONG NumberOfInterruptMessages;
    ULONG NumberOfReceiveQueues;
    USHORT NumberOfIndirectionTableEntries;
    USHORT Reserved;
};
static_assert(sizeof(NDIS_RECEIVE_SCALE_CAPABILITIES) == NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES);
