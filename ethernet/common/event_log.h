// The driver's event-log message table: message ids and texts ("%2" is the adapter name).
#pragma once

#include "platform/types.h"

// Defines the ids of the events the driver logs and pairs each id with its message text in
// EVENT_MESSAGES, the table that event_message_text searches. Each id appears in exactly one row.
// event_message_text walks the rows in declaration order and returns the text of the first row
// whose id matches. For an id with no row it returns null, so a caller must check for null before
// it formats anything.
constexpr ULONG EVENT_DEVICE_BLOCK_NO_MEMORY = 0xC0050001;
constexpr ULONG EVENT_INTERRUPT_REGISTRATION_FAILED = 0xC005000D;
constexpr ULONG EVENT_MAP_IO_SPACE_FAILED = 0xC005000E;
constexpr ULONG EVENT_INITIALIZED = 0x4005000F;
constexpr ULONG EVENT_UNKNOWN_PHY = 0xC0050012;
constexpr ULONG EVENT_UNSUPPORTED_DEVICE = 0xC0050013;
constexpr ULONG EVENT_INITIALIZATION_FAILED = 0xC0050014;
constexpr ULONG EVENT_NO_COALESCING_MEMORY = 0xC0050100;
constexpr ULONG EVENT_LINK_DOWN = 0x80050004;
constexpr ULONG EVENT_LINK_UP = 0x40050005;
// The six link-speed ids are consecutive values, one for each speed and duplex pair a LinkState
// can hold (3 speeds times 2 duplexes), running from 10 Mb half duplex up to 1 Gb full duplex.
constexpr ULONG EVENT_LINK_10_HALF = 0x40050006;
constexpr ULONG EVENT_LINK_10_FULL = 0x40050007;
constexpr ULONG EVENT_LINK_100_HALF = 0x40050008;
constexpr ULONG EVENT_LINK_100_FULL = 0x40050009;
constexpr ULONG EVENT_LINK_1000_HALF = 0x4005000A;
constexpr ULONG EVENT_LINK_1000_FULL = 0x4005000B;
constexpr ULONG EVENT_RESETTING = 0x40050010;
constexpr ULONG EVENT_DOWNSHIFT = 0x40050015;

// One row of the table: the id a caller passes to event_message_text and the text that call
// returns for it.
struct EventMessage {
    ULONG id;
    // Every row in the table has a text, so a null return from event_message_text can only mean
    // that the id has no row.
    const char* text;
};

// Every text ends with a carriage return and a line feed.
constexpr EventMessage EVENT_MESSAGES[] = {
    {EVENT_DEVICE_BLOCK_NO_MEMORY,
     "%2: Failed to allocate memory for the device block.  Check system memory resource usage.\r\n"},
    {EVENT_INTERRUPT_REGISTRATION_FAILED, "%2: Unable to register the interrupt service routine.\r\n"},
    {EVENT_MAP_IO_SPACE_FAILED, "%2: Unable to map IO space.\r\n"},
    {EVENT_INITIALIZED, "%2: Driver initialized successfully.\r\n"},
    {EVENT_UNKNOWN_PHY, "%2: Unknown PHY detected.  Using a default PHY initialization routine.\r\n"},
    {EVENT_UNSUPPORTED_DEVICE, "%2: This driver does not support this device.  Upgrade to the latest driver.\r\n"},
    {EVENT_INITIALIZATION_FAILED, "%2: Driver initialization failed.\r\n"},
    {EVENT_NO_COALESCING_MEMORY, "%2: Not enough contiguous physical memory for coalescing pool.\r\n"},
    {EVENT_LINK_DOWN,
     "%2: The network link is down.  Check to make sure the network cable is properly connected.\r\n"},
    {EVENT_LINK_UP, "%2: The network link is up.\r\n"},
    {EVENT_LINK_10_HALF, "%2: Network controller configured for 10Mb half-duplex link.\r\n"},
    {EVENT_LINK_10_FULL, "%2: Network controller configured for 10Mb full-duplex link.\r\n"},
    {EVENT_LINK_100_HALF, "%2: Network controller configured for 100Mb half-duplex link.\r\n"},
    {EVENT_LINK_100_FULL, "%2: Network controller configured for 100Mb full-duplex link.\r\n"},
    {EVENT_LINK_1000_HALF, "%2: Network controller configured for 1Gb half-duplex link.\r\n"},
    {EVENT_LINK_1000_FULL, "%2: Network controller configured for 1Gb full-duplex link.\r\n"},
    {EVENT_RESETTING, "%2: Ndis is resetting the miniport driver.\r\n"},
    {EVENT_DOWNSHIFT,
     "%2: Gradeline is enabled and could not negotiate maximum link speed. Potential faulty cable or "
     "connection.\r\n"},
};

// The text of a message id, or null when the table has none.
const char* event_message_text(ULONG id);
