// The Ethernet driver's event-log messages as the host's message file holds them ("%2" is the adapter name).
#pragma once

#include <string>

#include "transcript.h"

namespace tools {

// Pairs an event-log code with its message text. event_message looks up a code here and puts the
// adapter's name where "%2" stands. Each code appears once, so a lookup finds at most one text.
inline constexpr EventMessageText kEthEventMessages[] = {
    {0xC0050001, "%2: Failed to allocate memory for the device block.  Check system memory resource usage."},
    {0xC005000D, "%2: Unable to register the interrupt service routine."},
    {0xC005000E, "%2: Unable to map IO space."},
    {0x4005000F, "%2: Driver initialized successfully."},
    {0xC0050012, "%2: Unknown PHY detected.  Using a default PHY initialization routine."},
    {0xC0050013, "%2: This driver does not support this device.  Upgrade to the latest driver."},
    {0xC0050014, "%2: Driver initialization failed."},
    {0xC0050100, "%2: Not enough contiguous physical memory for coalescing pool."},
    {0x80050004, "%2: The network link is down.  Check to make sure the network cable is properly connected."},
    {0x40050005, "%2: The network link is up."},
    {0x40050006, "%2: Network controller configured for 10Mb half-duplex link."},
    {0x40050007, "%2: Network controller configured for 10Mb full-duplex link."},
    {0x40050008, "%2: Network controller configured for 100Mb half-duplex link."},
    {0x40050009, "%2: Network controller configured for 100Mb full-duplex link."},
    {0x4005000A, "%2: Network controller configured for 1Gb half-duplex link."},
    {0x4005000B, "%2: Network controller configured for 1Gb full-duplex link."},
    {0x40050010, "%2: Ndis is resetting the miniport driver."},
    {0x40050015,
     "%2: Gradeline is enabled and could not negotiate maximum link speed. Potential faulty cable or connection."},
};

// The message of an event-log code with the adapter's name in it.
inline std::string eth_event_text(ULONG code, const std::string& adapter) {
    // Passes the whole table, so a code missing from it gets whatever event_message gives for an
    // unknown code.
    return event_message(kEthEventMessages, code, adapter);
}

}  // namespace tools
