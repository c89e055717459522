// The driver's event-log message table: message ids and texts ("%2" is the adapter name).
#pragma once

#include "platform/types.h"

constexpr ULONG EVENT_DEVICE_BLOCK_NO_MEMORY = 0xC0050001;
constexpr ULONG EVENT_INTERRUPT_REGISTRATION_FAILED = 0xC005000D;
constexpr ULONG EVENT_MAP_IO_SPACE_FAILED = 0xC005000E;
constexpr ULONG EVENT_INITIALIZED = 0x4005000F;
constexpr ULONG EVENT_UNKNOWN_PHY = 0xC0050012;
constexpr ULONG EVENT_UNSUPPORTED_DEVICE = 0xC0050013;
constexpr ULONG EVENT_INITIALIZATION_FAILED = 0xC0050014;
constexpr ULONG EVENT_NO_COALESCING_MEMORY = 0xC0050100;

struct EventMessage {
    ULONG id;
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
};

// The text of a message id, or null when the table has none.
const char* event_message_text(ULONG id);
