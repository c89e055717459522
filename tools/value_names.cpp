// The host program's tables of flag bits and firmware command codes, written from the interfaces they describe.
#include "value_names.h"

#include <cstdio>

#include "devices/wlan_usb/fw_protocol.h"

namespace tools {

namespace {

std::string hex(ULONG value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

constexpr BitName kRegistrationFlags[] = {
    {0x00000001, "HARDWARE_DEVICE"},       {0x00000002, "NDIS_WDM"},
    {0x00000004, "SURPRISE_REMOVE_OK"},    {0x00000008, "NOT_CO_NDIS"},
    {0x00000010, "DO_NOT_BIND_TO_ALL_CO"}, {0x00000020, "NO_HALT_ON_SUSPEND"},
    {0x00000040, "BUS_MASTER"},            {0x00000080, "CONTROLS_DEFAULT_PORT"},
    {0x00000100, "NO_PAUSE_ON_SUSPEND"},
};

constexpr BitName kFilters8023[] = {
    {0x00000001, "DIRECTED"},       {0x00000002, "MULTICAST"},      {0x00000004, "ALL_MULTICAST"},
    {0x00000008, "BROADCAST"},      {0x00000010, "SOURCE_ROUTING"}, {0x00000020, "PROMISCUOUS"},
    {0x00000040, "SMT"},            {0x00000080, "ALL_LOCAL"},      {0x00001000, "GROUP"},
    {0x00002000, "ALL_FUNCTIONAL"}, {0x00004000, "FUNCTIONAL"},     {0x00008000, "MAC_FRAME"},
    {0x00010000, "NO_LOCAL"},
};

constexpr BitName kFilters80211[] = {
    {0x00000001, "DIRECTED_DATA"},     {0x00000002, "MULTICAST_DATA"},     {0x00000004, "ALL_MULTICAST_DATA"},
    {0x00000008, "BROADCAST_DATA"},    {0x00000020, "PROMISCUOUS_DATA"},   {0x00010000, "RAW_DATA"},
    {0x00020000, "DIRECTED_MGMT"},     {0x00040000, "BROADCAST_MGMT"},     {0x00080000, "MULTICAST_MGMT"},
    {0x00100000, "ALL_MULTICAST_MGMT"}, {0x00200000, "PROMISCUOUS_MGMT"},  {0x00400000, "RAW_MGMT"},
    {0x00800000, "DIRECTED_CTRL"},     {0x01000000, "BROADCAST_CTRL"},     {0x02000000, "PROMISCUOUS_CTRL"},
};

constexpr BitName kStatistics[] = {
    {0x00000001, "XMIT_OK"},               {0x00000002, "RCV_OK"},
    {0x00000004, "XMIT_ERROR"},            {0x00000008, "RCV_ERROR"},
    {0x00000010, "RCV_NO_BUFFER"},         {0x00000020, "DIRECTED_BYTES_XMIT"},
    {0x00000040, "DIRECTED_FRAMES_XMIT"},  {0x00000080, "MULTICAST_BYTES_XMIT"},
    {0x00000100, "MULTICAST_FRAMES_XMIT"}, {0x00000200, "BROADCAST_BYTES_XMIT"},
    {0x00000400, "BROADCAST_FRAMES_XMIT"}, {0x00000800, "DIRECTED_BYTES_RCV"},
    {0x00001000, "DIRECTED_FRAMES_RCV"},   {0x00002000, "MULTICAST_BYTES_RCV"},
    {0x00004000, "MULTICAST_FRAMES_RCV"},  {0x00008000, "BROADCAST_BYTES_RCV"},
    {0x00010000, "BROADCAST_FRAMES_RCV"},  {0x00020000, "RCV_CRC_ERROR"},
    {0x00040000, "TRANSMIT_QUEUE_LENGTH"}, {0x00080000, "BYTES_RCV"},
    {0x00100000, "BYTES_XMIT"},            {0x00200000, "RCV_DISCARDS"},
    {0x00400000, "GEN_STATISTICS"},        {0x08000000, "XMIT_DISCARDS"},
};

constexpr BitName kMacOptionBits[] = {
    {0x00000001, "COPY_LOOKAHEAD_DATA"}, {0x00000002, "RECEIVE_SERIALIZED"},
    {0x00000004, "TRANSFERS_NOT_PEND"},  {0x00000008, "NO_LOOPBACK"},
    {0x00000010, "FULL_DUPLEX"},         {0x00000020, "EOTX_INDICATION"},
    {0x00000040, "8021P_PRIORITY"},      {0x00000080, "SUPPORTS_MAC_ADDRESS_OVERWRITE"},
    {0x00000200, "8021Q_VLAN"},
};

}  // namespace

const std::span<const BitName> kRegistrationAttributeFlags{kRegistrationFlags};
const std::span<const BitName> kPacketFilters8023{kFilters8023};
const std::span<const BitName> kPacketFilters80211{kFilters80211};
const std::span<const BitName> kStatisticsSupported{kStatistics};
const std::span<const BitName> kMacOptions{kMacOptionBits};

std::string bits_text(ULONG value, std::span<const BitName> names) {
    std::string text;
    ULONG unnamed = value;
    for (const auto& n : names) {
        if ((value & n.bit) == 0) continue;
        text += (text.empty() ? "" : " | ") + std::string(n.name);
        unnamed &= ~n.bit;
    }
    if (unnamed != 0) text += (text.empty() ? "" : " | ") + hex(unnamed, 1);
    return hex(value, 8) + " (" + (text.empty() ? "none" : text) + ")";
}

std::string firmware_command_text(std::uint16_t code) {
    if (const char* name = wlan_fw::command_name(code)) return std::string(name) + " (" + hex(code, 4) + ")";
    return hex(code, 4);
}

}  // namespace tools
