// Names the host program gives to numbers it prints: flag masks bit by bit and the firmware's command codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace tools {

struct BitName {
    ULONG bit;
    const char* name;
};

// "0x00000107 (HARDWARE_DEVICE | NDIS_WDM | SURPRISE_REMOVE_OK | NO_PAUSE_ON_SUSPEND)"; bits without a name
// show as hex beside the named ones.
std::string bits_text(ULONG value, std::span<const BitName> names);

extern const std::span<const BitName> kRegistrationAttributeFlags;
extern const std::span<const BitName> kPacketFilters8023;
extern const std::span<const BitName> kPacketFilters80211;  // native 802.11 medium
extern const std::span<const BitName> kStatisticsSupported;
extern const std::span<const BitName> kMacOptions;

// The wireless firmware's host command codes: "init (0x00a9)".
std::string firmware_command_text(std::uint16_t code);

// A driver's own OID by what it is ("PAVO_OID_GET_FW_VER", "private PHY read"); null when the driver has no such OID.
const char* private_oid_name(std::string_view driver, ULONG oid);
// A host journal line with each "OID <kind> 0x........" that names one of the driver's own OIDs named as well:
// "OID query private PHY read (0xff6b6800) with ...".
std::string name_private_oids(std::string_view driver, const std::string& text);

}  // namespace tools
