// The host program's tables of flag bits and firmware command codes, written from the interfaces they describe.
#include "value_names.h"

#include <cstdio>
#include <regex>

#include "devices/wlan_usb/fw_protocol.h"

namespace tools {

namespace {

// The digit count is a minimum width padded with zeros, in lowercase: hex(0x1A, 4) gives "0x001a",
// and a width of 1 gives no padding.
std::string hex(ULONG value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

// Each row is one single bit and its name. Row order is the order bits_text lists names in.
constexpr BitName kRegistrationFlags[] = {
    {0x00000001, "HARDWARE_DEVICE"},       {0x00000002, "NDIS_WDM"},
    {0x00000004, "SURPRISE_REMOVE_OK"},    {0x00000008, "NOT_CO_NDIS"},
    {0x00000010, "DO_NOT_BIND_TO_ALL_CO"}, {0x00000020, "NO_HALT_ON_SUSPEND"},
    {0x00000040, "BUS_MASTER"},            {0x00000080, "CONTROLS_DEFAULT_PORT"},
    {0x00000100, "NO_PAUSE_ON_SUSPEND"},
};

// The bits from 0x100 to 0x800 have no row, so bits_text shows them as leftover hex.
constexpr BitName kFilters8023[] = {
    {0x00000001, "DIRECTED"},       {0x00000002, "MULTICAST"},      {0x00000004, "ALL_MULTICAST"},
    {0x00000008, "BROADCAST"},      {0x00000010, "SOURCE_ROUTING"}, {0x00000020, "PROMISCUOUS"},
    {0x00000040, "SMT"},            {0x00000080, "ALL_LOCAL"},      {0x00001000, "GROUP"},
    {0x00002000, "ALL_FUNCTIONAL"}, {0x00004000, "FUNCTIONAL"},     {0x00008000, "MAC_FRAME"},
    {0x00010000, "NO_LOCAL"},
};

// Bits without a row here, such as 0x10 or 0x40, also end up in bits_text's leftover hex.
constexpr BitName kFilters80211[] = {
    {0x00000001, "DIRECTED_DATA"},     {0x00000002, "MULTICAST_DATA"},     {0x00000004, "ALL_MULTICAST_DATA"},
    {0x00000008, "BROADCAST_DATA"},    {0x00000020, "PROMISCUOUS_DATA"},   {0x00010000, "RAW_DATA"},
    {0x00020000, "DIRECTED_MGMT"},     {0x00040000, "BROADCAST_MGMT"},     {0x00080000, "MULTICAST_MGMT"},
    {0x00100000, "ALL_MULTICAST_MGMT"}, {0x00200000, "PROMISCUOUS_MGMT"},  {0x00400000, "RAW_MGMT"},
    {0x00800000, "DIRECTED_CTRL"},     {0x01000000, "BROADCAST_CTRL"},     {0x02000000, "PROMISCUOUS_CTRL"},
};

// The bits 0x01000000 to 0x04000000 have no row and print as leftover hex.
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

// 0x100 has no row.
constexpr BitName kMacOptionBits[] = {
    {0x00000001, "COPY_LOOKAHEAD_DATA"}, {0x00000002, "RECEIVE_SERIALIZED"},
    {0x00000004, "TRANSFERS_NOT_PEND"},  {0x00000008, "NO_LOOPBACK"},
    {0x00000010, "FULL_DUPLEX"},         {0x00000020, "EOTX_INDICATION"},
    {0x00000040, "8021P_PRIORITY"},      {0x00000080, "SUPPORTS_MAC_ADDRESS_OVERWRITE"},
    {0x00000200, "8021Q_VLAN"},
};

// One row of a private OID table, looked up by exact OID value.
struct PrivateOid {
    ULONG oid;
    const char* name;
};

// The wireless driver's private rows by their names in its OID table.
constexpr PrivateOid kWlanPrivateOids[] = {
    {0xFFFF0001, "PAVO_OID_HOST_FW_CMD"},
    {0xFFFF0002, "PAVO_OID_DEEP_SLEEP"},
    {0xFFFF0003, "PAVO_OID_REG_CMD"},
    {0xFFFF0004, "PAVO_OID_LED_CONTROL"},
    {0xFFFF0005, "PAVO_OID_NLO_CMD"},
    {0xFFFF0006, "PAVO_OID_QUERY_SQ_RPT"},
    {0xFFFF0007, "PAVO_OID_GET_FW_VER"},
    {0xFFFF0008, "PAVO_OID_OBSS_SCAN_ENABLE"},
    {0xFFFF0009, "PAVO_OID_WOL_PATTERN"},
    {0xFFFF000B, "PAVO_OID_WPS_IE"},
    {0xFFFF000C, "PAVO_OID_TX_POWER_CFG"},
    {0xFFFF000D, "PAVO_OID_LINK_STATS"},
    {0xFFFF000E, "PAVO_OID_EAPOL_STATS"},
    {0xFFFF000F, "PAVO_OID_MOEMORY_RDWR"},
    {0xFFFF0010, "PAVO_OID_QELT_TIMESLICE_STATISTICS"},
    {0xFFFF0011, "PAVO_OID_QELT_TIMESLICE_SETTINGS"},
    {0xFFFF0012, "PAVO_OID_QELT_AUTHORIZED_DEVICES"},
    {0xFFFF0013, "PAVO_OID_QELT_FIRMWARE_UPGRADE"},
    {0xFFFF0014, "PAVO_OID_QELT_GET_DEVICE_BOOT_STATUS"},
    {0xFFFF0015, "PAVO_OID_QELT_DETECT_LEAKY_AP_REQUEST"},
    {0xFF300003, "private WAPI mode"},
    {0xFF300005, "OID_IWN_WAI_RESULT_STATUS"},
    {0xFF30000A, "OID_IWN_WPI_KEY"},
};

// The Ethernet driver's diagnostic and management OIDs have no names of their own: what each does.
constexpr PrivateOid kEthPrivateOids[] = {
    {0xFF6B6800, "private PHY read"},
    {0xFF6B6801, "private PHY write"},
    {0xFF6B6802, "private NIC memory read"},
    {0xFF6B6803, "private NIC memory write"},
    {0xFF6B6804, "private register read"},
    {0xFF6B6805, "private register write"},
    {0xFF6B6806, "private configuration read"},
    {0xFF6B6807, "private configuration write"},
    {0xFF6B6808, "private adapter information"},
    {0xFF6B6809, "private diagnostic state enter"},
    {0xFF6B680A, "private diagnostic state leave"},
    {0xFF6B680B, "private interrupt test"},
    {0xFF6B680C, "private speed and duplex"},
    {0xFF6B680D, "private MAC statistics"},
    {0xFF6B680E, "private settings"},
    {0xFF6B680F, "private transmit counters"},
    {0xFF6B6810, "private ring counts"},
    {0xFF6B6811, "private status block"},
    {0xFF6B6812, "private management firmware command"},
    {0xFF6B6813, "private NVRAM read"},
    {0xFF6B6814, "private NVRAM write"},
    {0xFF6B6815, "private reverse auto-negotiation read"},
    {0xFF6B6816, "private reverse auto-negotiation set"},
    {0xFF6B6817, "private (not supported)"},
    {0xFF6B6818, "private port out of service"},
    {0xFF6B6819, "private port back in service"},
    {0xFF6B681A, "private link set-up hold"},
    {0xFF6B681B, "private LED toggle"},
    {0xFF6B681C, "private LED toggle state"},
    {0xFF6B681D, "private statistics clear"},
    {0xFF6B681E, "private management processor event"},
    {0xFF6B681F, "private NVRAM directory read"},
    {0xFF6B6820, "private NVRAM directory write"},
    {0xFF6B6821, "private management memory read"},
    {0xFF6B6822, "private management memory write"},
    {0xFF6B6823, "private NVRAM or OTP read"},
    {0xFF6B6824, "private NVRAM or OTP write"},
    {0xFF6B6860, "private pulse"},
    {0xFF6B6900, "private extra MAC addresses"},
    {0xFF6B6901, "private extra MAC address slots"},
    {0xFF6B6902, "private statistics counter"},
    {0xFF6B6903, "private statistics counter"},
    {0xFF6B6904, "private statistics counter"},
    {0xFF6B6905, "private statistics counter"},
    {0xFF6B6906, "private management records"},
    {0xFF6B6907, "private management data"},
    {0xFF6B6908, "private EEE state"},
    {0xFFA0FFA1, "private signature and version"},
    {0xFFA0FFA2, "private MAC address"},
    {0xFFCAA101, "private WMI statistics"},
    {0x00000ACF, "private proxy keep-alive template"},
    {0x00000AD0, "private proxy slot query"},
    {0x00000AD1, "private proxy address A"},
    {0x00000AD2, "private proxy clear"},
    {0x00000AD3, "private proxy address A valid"},
    {0x00000ADE, "private proxy wake report"},
    {0x00000ADF, "private proxy address B"},
    {0x00000AE0, "private proxy address B read"},
    {0x00000AE1, "private proxy word"},
};

}  // namespace

// Only the two known driver names select a table. Any other name leaves the span empty, so the
// loop finds nothing and the answer is null. The first row with an equal OID wins.
const char* private_oid_name(std::string_view driver, ULONG oid) {
    std::span<const PrivateOid> table;
    if (driver == "tevwlan") table = kWlanPrivateOids;
    if (driver == "sarvnd") table = kEthPrivateOids;
    for (const auto& entry : table)
        if (entry.oid == oid) return entry.name;
    return nullptr;
}

// The regex takes only lowercase eight-digit codes. With driver "sarvnd", "OID set 0xff6b680c"
// becomes "OID set private speed and duplex (0xff6b680c)". For an unknown code, `last` is not
// moved, so the original words are copied by the next append.
std::string name_private_oids(std::string_view driver, const std::string& text) {
    // The host's OID lines give the kind and then the raw code when it knows no name for it.
    static const std::regex kOid(R"(\bOID (query|set|method|query-statistics) 0x([0-9a-f]{8})\b)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kOid), end; it != end; ++it) {
        const auto& match = *it;
        const char* name = private_oid_name(driver, static_cast<ULONG>(std::stoul(match[2].str(), nullptr, 16)));
        if (name == nullptr) continue;
        out.append(last, match[0].first);
        out += "OID " + match[1].str() + " " + name + " (0x" + match[2].str() + ")";
        last = match[0].second;
    }
    out.append(last, text.cend());
    return out;
}

// Spans that expose the tables above under their public names.
const std::span<const BitName> kRegistrationAttributeFlags{kRegistrationFlags};
const std::span<const BitName> kPacketFilters8023{kFilters8023};
const std::span<const BitName> kPacketFilters80211{kFilters80211};
const std::span<const BitName> kStatisticsSupported{kStatistics};
const std::span<const BitName> kMacOptions{kMacOptionBits};

// Names come in table order, and all bits without a row go together into one hex term. 0x0B with
// kPacketFilters8023 gives "0x0000000b (DIRECTED | MULTICAST | BROADCAST)", 0x109 gives
// "0x00000109 (DIRECTED | BROADCAST | 0x100)", and zero gives "0x00000000 (none)".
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

// A code with a name prints as the name plus four hex digits; an unknown code is only the hex,
// such as "0x00ab".
std::string firmware_command_text(std::uint16_t code) {
    if (const char* name = wlan_fw::command_name(code)) return std::string(name) + " (" + hex(code, 4) + ")";
    return hex(code, 4);
}

}  // namespace tools
