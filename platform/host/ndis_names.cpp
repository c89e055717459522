// Names and text of NDIS values for transcripts: status codes, OIDs, adapter states, trace messages.
#include "host/ndis_host.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iterator>

#include "host/ndis_host_internal.h"
#include "host/routine_name.h"
#include "platform/dot11.h"
#include "platform/dot11_status.h"
#include "platform/dot11_wfd.h"

namespace host {

// "0x%08x" by hand: every completion's journal line carries one.
std::string hex32(ULONG value) {
    // Digit table indexed by a nibble's value; the output is lowercase, unlike hex8's uppercase
    // "0x2A".
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x00000000";
    // Fills from the right. Character i from the end takes nibble i, and unused high nibbles keep
    // their pre-filled '0'. For 42 (0x2a), i=0 puts 'a' in text[9], i=1 puts '2' in text[8], and
    // the rest stay '0', giving "0x0000002a".
    for (int i = 0; i < 8; ++i) text[9 - i] = kDigits[(value >> (4 * i)) & 0xF];
    return text;
}

// The first bytes of a buffer in hex, for the journal: "01 02 03 ... (+61)".
std::string hex_bytes(std::span<const UCHAR> bytes, std::size_t limit) {
    // By hand rather than through snprintf: this runs for every frame the data path journals.
    constexpr char kDigits[] = "0123456789abcdef";
    // Caps the dump at limit bytes. With a limit of 0 and a non-empty buffer nothing is shown, and
    // the text becomes only the suffix, which then starts with a space.
    const std::size_t shown = std::min(bytes.size(), limit);
    // Each shown byte takes two digits plus one separating space, except the last: 3 bytes give
    // 3*3-1 = 8 characters, "01 02 03". The string is pre-filled with spaces so the separators
    // need no writes. The zero guard keeps size_t from wrapping to a huge length when nothing is
    // shown.
    std::string text(shown == 0 ? 0 : shown * 3 - 1, ' ');
    for (std::size_t i = 0; i < shown; ++i) {
        // High nibble first, then the low nibble in the next slot, leaving slot i*3+2 as the
        // space.
        text[i * 3] = kDigits[bytes[i] >> 4];
        text[i * 3 + 1] = kDigits[bytes[i] & 0xF];
    }
    // The suffix counts the bytes left out, not the total: a 93-byte buffer with the default limit
    // of 32 ends in " ... (+61)".
    if (bytes.size() > limit) text += " ... (+" + std::to_string(bytes.size() - limit) + ")";
    return text;
}

namespace {

// Assembles a little-endian 32-bit value from the four bytes starting at `at`. Span indexing is
// unchecked, so every caller checks the length first. For example, bytes 01 02 00 00 give 0x0201 =
// 513.
ULONG le32(std::span<const UCHAR> b, std::size_t at) {
    return static_cast<ULONG>(b[at]) | static_cast<ULONG>(b[at + 1]) << 8 | static_cast<ULONG>(b[at + 2]) << 16 |
           static_cast<ULONG>(b[at + 3]) << 24;
}

// The low word comes from the first four bytes and the high word from the next four, so 8 bytes
// must be in range.
ULONG64 le64(std::span<const UCHAR> b, std::size_t at) {
    return static_cast<ULONG64>(le32(b, at)) | static_cast<ULONG64>(le32(b, at + 4)) << 32;
}

// All ones means the speed is unknown. Any other value is cut down to whole megabits, so 2'500'000
// b/s prints "2 Mb/s" and anything under 1'000'000 prints "0 Mb/s".
std::string link_speed_text(ULONG64 bits) {
    if (bits == ~0ull) return "unknown speed";
    return std::to_string(bits / 1'000'000) + " Mb/s";
}

// NDIS_LINK_STATE: header, connect state at 4, duplex at 8, transmit and receive speeds at 16 and 24 (bits per
// second), pause functions at 32, auto-negotiation flags at 36.
std::string link_state_text(std::span<const UCHAR> b) {
    // 40 bytes covers the last field read, the auto-negotiation flags at 36..39. A shorter buffer
    // is only dumped in hex so that le32 never reads past its end.
    if (b.size() < 40) return "(short link state: " + std::to_string(b.size()) + " bytes) " + hex_bytes(b);
    // Indexed directly by the raw connect-state value. Values past the table are caught when the
    // text is built.
    static const char* const kConnect[] = {"unknown", "connected", "disconnected"};
    static const char* const kDuplex[] = {"unknown duplex", "half duplex", "full duplex"};
    static const char* const kPause[] = {"no pause", "pause send only", "pause receive only", "pause send and receive",
                                         "pause unknown"};
    // Each field is read at the fixed offset listed above the function. The two 64-bit speeds are
    // read separately inside the concatenation.
    const ULONG connect = le32(b, 4), duplex = le32(b, 8), pause = le32(b, 32), autoneg = le32(b, 36);
    // Every table lookup is guarded by that table's size, and an out-of-range value prints "?"
    // instead of indexing past the array. For example, connect 1, duplex 2 and pause 0 read
    // "connected, full duplex, ..., no pause".
    std::string text = std::string(connect < 3 ? kConnect[connect] : "?") + ", " +
                       (duplex < 3 ? kDuplex[duplex] : "?") + ", " + link_speed_text(le64(b, 16)) + " transmit / " +
                       link_speed_text(le64(b, 24)) + " receive, " + (pause < 5 ? kPause[pause] : "?");
    // Exactly 0xF, the four low flag bits all set, reads as auto-negotiated. Any other nonzero mix
    // is shown raw through hex32, and zero adds nothing.
    if (autoneg == 0xF) {
        text += ", auto-negotiated";
    } else if (autoneg != 0) {
        text += ", auto-negotiation flags " + hex32(autoneg);
    }
    return text;
}

// NDIS_PM_WAKE_REASON (reason at 8, information offset and size at 12 and 16); for a packet the NDIS_PM_WAKE_PACKET
// there: pattern id at 8, original and saved packet sizes at 144 and 148, the saved packet's offset at 152.
std::string wake_reason_text(std::span<const UCHAR> b) {
    // 20 bytes covers the reason, information offset and information size at 8, 12 and 16.
    // Anything shorter is dumped in hex.
    if (b.size() < 20) return "(short wake reason: " + std::to_string(b.size()) + " bytes) " + hex_bytes(b);
    static const char* const kReasons[] = {"unspecified", "packet", "media disconnect", "media connect"};
    const ULONG reason = le32(b, 8);
    // A reason past the table leaves the name empty, and only the number in parentheses identifies
    // it.
    std::string text = "wake reason " + std::string(reason < 4 ? kReasons[reason] : "") + " (" +
                       std::to_string(reason) + ")";
    const ULONG offset = le32(b, 12);
    const ULONG size = le32(b, 16);
    // Only reason 1 (packet) with a nonzero information size goes on to decode a wake packet.
    // Every other case stops at the reason.
    if (reason != 1 || size == 0) return text;
    // The order matters for unsigned arithmetic. offset > b.size() is tested first so that
    // b.size() - offset cannot wrap. Both the room left in the buffer and the declared size must
    // reach 156 bytes, because the last field read sits at 152..155. For example, a 200-byte
    // buffer with offset 20 and size 180 passes: 200-20 = 180 >= 156, and 180 <= 180.
    if (offset > b.size() || b.size() - offset < 156 || size < 156 || size > b.size() - offset)
        return text + ", wake packet record out of the buffer (offset " + std::to_string(offset) + ", size " +
               std::to_string(size) + ")";
    // The record is cut to its declared size, so the saved-bytes check below is made against the
    // record, not the whole buffer.
    const auto packet = b.subspan(offset, size);
    // These offsets are relative to the start of the packet record. `at` locates the saved packet
    // bytes inside that record.
    const ULONG original = le32(packet, 144), saved = le32(packet, 148), at = le32(packet, 152);
    text += ", pattern id " + std::to_string(le32(packet, 8)) + ", packet of " + std::to_string(original) +
            " bytes, " + std::to_string(saved) + " saved";
    // The same wrap-safe order as above: at is checked against the record size before it is
    // subtracted, and then the saved length must fit in what remains.
    if (at > packet.size() || saved > packet.size() - at)
        return text + " (saved bytes out of the buffer)";
    // The saved bytes go through hex_bytes' default 32-byte limit, so a long packet ends with a
    // "(+n)" count.
    return text + ": " + hex_bytes(packet.subspan(at, saved));
}

}  // namespace

// Picks a decoder by the status the buffer came with. Only link-state and wake-reason buffers get
// a field-by-field reading; every other status gets a plain hex dump of at most 32 bytes.
std::string status_buffer_text(NDIS_STATUS status, std::span<const UCHAR> buffer) {
    switch (status) {
        case NDIS_STATUS_LINK_STATE: return link_state_text(buffer);
        case NDIS_STATUS_PM_WAKE_REASON: return wake_reason_text(buffer);
        default: return hex_bytes(buffer);
    }
}

// Eight characters hold the longest result, "0xFF", plus the terminator, so snprintf never
// truncates.
std::string hex8(UCHAR value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

// The switch has no default, so a value outside the four request types falls through to "unknown"
// instead of returning garbage.
const char* request_type_text(NDIS_REQUEST_TYPE type) {
    switch (type) {
        case NdisRequestQueryInformation: return "query";
        case NdisRequestSetInformation: return "set";
        case NdisRequestQueryStatistics: return "query-statistics";
        case NdisRequestMethod: return "method";
    }
    return "unknown";
}

namespace {

// Returns null instead of a fallback so that each caller can pick its own: a hex value, a sentinel
// text, or a lookup in the NT table.
const char* ndis_status_name_or_null(NDIS_STATUS status) {
    struct Name {
        NDIS_STATUS status;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {NDIS_STATUS_SUCCESS, "NDIS_STATUS_SUCCESS"},
        {NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING"},
        {NDIS_STATUS_NOT_RECOGNIZED, "NDIS_STATUS_NOT_RECOGNIZED"},
        {NDIS_STATUS_NOT_COPIED, "NDIS_STATUS_NOT_COPIED"},
        {NDIS_STATUS_NOT_ACCEPTED, "NDIS_STATUS_NOT_ACCEPTED"},
        {NDIS_STATUS_INDICATION_REQUIRED, "NDIS_STATUS_INDICATION_REQUIRED"},
        {NDIS_STATUS_MEDIA_CONNECT, "NDIS_STATUS_MEDIA_CONNECT"},
        {NDIS_STATUS_MEDIA_DISCONNECT, "NDIS_STATUS_MEDIA_DISCONNECT"},
        {NDIS_STATUS_LINK_SPEED_CHANGE, "NDIS_STATUS_LINK_SPEED_CHANGE"},
        {NDIS_STATUS_LINK_STATE, "NDIS_STATUS_LINK_STATE"},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION"},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION_EX, "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION_EX"},
        {NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, "NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG"},
        {NDIS_STATUS_RECEIVE_QUEUE_STATE, "NDIS_STATUS_RECEIVE_QUEUE_STATE"},
        {NDIS_STATUS_PM_WAKE_REASON, "NDIS_STATUS_PM_WAKE_REASON"},
        {NDIS_STATUS_BUFFER_OVERFLOW, "NDIS_STATUS_BUFFER_OVERFLOW"},
        {NDIS_STATUS_FAILURE, "NDIS_STATUS_FAILURE"},
        {NDIS_STATUS_INVALID_PARAMETER, "NDIS_STATUS_INVALID_PARAMETER"},
        {NDIS_STATUS_INVALID_DEVICE_REQUEST, "NDIS_STATUS_INVALID_DEVICE_REQUEST"},
        {NDIS_STATUS_RESOURCES, "NDIS_STATUS_RESOURCES"},
        {NDIS_STATUS_NOT_SUPPORTED, "NDIS_STATUS_NOT_SUPPORTED"},
        {NDIS_STATUS_INVALID_STATE, "NDIS_STATUS_INVALID_STATE"},
        {NDIS_STATUS_CLOSING, "NDIS_STATUS_CLOSING"},
        {NDIS_STATUS_BAD_VERSION, "NDIS_STATUS_BAD_VERSION"},
        {NDIS_STATUS_BAD_CHARACTERISTICS, "NDIS_STATUS_BAD_CHARACTERISTICS"},
        {NDIS_STATUS_ADAPTER_NOT_FOUND, "NDIS_STATUS_ADAPTER_NOT_FOUND"},
        {NDIS_STATUS_DEVICE_FAILED, "NDIS_STATUS_DEVICE_FAILED"},
        {NDIS_STATUS_MULTICAST_FULL, "NDIS_STATUS_MULTICAST_FULL"},
        {NDIS_STATUS_REQUEST_ABORTED, "NDIS_STATUS_REQUEST_ABORTED"},
        {NDIS_STATUS_RESET_IN_PROGRESS, "NDIS_STATUS_RESET_IN_PROGRESS"},
        {NDIS_STATUS_INVALID_PACKET, "NDIS_STATUS_INVALID_PACKET"},
        {NDIS_STATUS_ADAPTER_NOT_READY, "NDIS_STATUS_ADAPTER_NOT_READY"},
        {NDIS_STATUS_INVALID_LENGTH, "NDIS_STATUS_INVALID_LENGTH"},
        {NDIS_STATUS_INVALID_DATA, "NDIS_STATUS_INVALID_DATA"},
        {NDIS_STATUS_BUFFER_TOO_SHORT, "NDIS_STATUS_BUFFER_TOO_SHORT"},
        {NDIS_STATUS_INVALID_OID, "NDIS_STATUS_INVALID_OID"},
        {NDIS_STATUS_ADAPTER_REMOVED, "NDIS_STATUS_ADAPTER_REMOVED"},
        {NDIS_STATUS_FILE_NOT_FOUND, "NDIS_STATUS_FILE_NOT_FOUND"},
        {NDIS_STATUS_ERROR_READING_FILE, "NDIS_STATUS_ERROR_READING_FILE"},
        {NDIS_STATUS_ALREADY_MAPPED, "NDIS_STATUS_ALREADY_MAPPED"},
        {NDIS_STATUS_MEDIA_DISCONNECTED, "NDIS_STATUS_MEDIA_DISCONNECTED"},
        {NDIS_STATUS_SEND_ABORTED, "NDIS_STATUS_SEND_ABORTED"},
        {NDIS_STATUS_PAUSED, "NDIS_STATUS_PAUSED"},
        {NDIS_STATUS_LOW_POWER_STATE, "NDIS_STATUS_LOW_POWER_STATE"},
        {NDIS_STATUS_DOT11_MEDIA_IN_USE, "NDIS_STATUS_DOT11_MEDIA_IN_USE"},
        {NDIS_STATUS_DOT11_POWER_STATE_INVALID, "NDIS_STATUS_DOT11_POWER_STATE_INVALID"},
        {NDIS_STATUS_BUSY, "NDIS_STATUS_BUSY"},
        {NDIS_STATUS_DOT11_DISASSOCIATION, "NDIS_STATUS_DOT11_DISASSOCIATION"},
        {NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED, "NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED"},
        {NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED, "NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED"},
        {NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, "NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION"},
        {NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, "NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED"},
        {NDIS_STATUS_DOT11_CAN_SUSTAIN_AP, "NDIS_STATUS_DOT11_CAN_SUSTAIN_AP"},
        {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION"},
        {NDIS_STATUS_DOT11_ASSOCIATION_START, "NDIS_STATUS_DOT11_ASSOCIATION_START"},
        {NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED, "NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, "NDIS_STATUS_DOT11_CONNECTION_COMPLETION"},
        {NDIS_STATUS_DOT11_CONNECTION_START, "NDIS_STATUS_DOT11_CONNECTION_START"},
        {NDIS_STATUS_DOT11_LINK_QUALITY, "NDIS_STATUS_DOT11_LINK_QUALITY"},
        {NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED, "NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED"},
        {NDIS_STATUS_DOT11_PHY_STATE_CHANGED, "NDIS_STATUS_DOT11_PHY_STATE_CHANGED"},
        {NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, "NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST"},
        {NDIS_STATUS_DOT11_ROAMING_COMPLETION, "NDIS_STATUS_DOT11_ROAMING_COMPLETION"},
        {NDIS_STATUS_DOT11_ROAMING_START, "NDIS_STATUS_DOT11_ROAMING_START"},
        {NDIS_STATUS_DOT11_SCAN_CONFIRM, "NDIS_STATUS_DOT11_SCAN_CONFIRM"},
        {NDIS_STATUS_DOT11_TKIP_MIC_FAILURE, "NDIS_STATUS_DOT11_TKIP_MIC_FAILURE"},
        {NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE, "NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_RESPONSE_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_RESPONSE_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL, "NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL"},
        {NDIS_STATUS_DOT11_WFD_INVITATION_REQUEST_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_INVITATION_REQUEST_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_INVITATION_RESPONSE_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_INVITATION_RESPONSE_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_RESPONSE_SEND_COMPLETE,
         "NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_RESPONSE_SEND_COMPLETE"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_CONFIRMATION,
         "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_CONFIRMATION"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_REQUEST,
         "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_REQUEST"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE,
         "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_REQUEST, "NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_REQUEST"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_RESPONSE, "NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_RESPONSE"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_REQUEST,
         "NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_REQUEST"},
        {NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE,
         "NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE"},
    };
    // A linear search in table order. If two constants ever share a value, the entry listed first
    // supplies the name.
    for (const auto& n : kNames)
        if (n.status == status) return n.name;
    return nullptr;
}

}  // namespace

// Tried in order: the named table, then the never-set sentinel, then raw hex. A status that is
// both in the table and equal to kUnsetNblStatus therefore gets the table name.
std::string ndis_status_name(NDIS_STATUS status) {
    if (const char* name = ndis_status_name_or_null(status)) return name;
    if (status == kUnsetNblStatus) return "(status never set)";
    return hex32(static_cast<ULONG>(status));
}

// Resolves a code address through the dynamic symbol table. The result is empty for null, for
// addresses dladdr cannot place, for symbols without a name, and for addresses inside a function
// rather than at its first byte (dli_saddr must equal address). An offset into a routine therefore
// never borrows the enclosing routine's name.
std::string routine_name(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr || info.dli_saddr != address)
        return {};
    std::string name = info.dli_sname;
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, freed here with free. For a name that is not a
    // mangled C++ symbol it returns null, and the raw symbol name is kept.
    if (char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status)) {
        name = plain;
        std::free(plain);
    }
    // Cuts the parameter list at the first '(', so a demangled "ns::f(int)" becomes "ns::f".
    // Unmangled C names have no '(' and pass unchanged.
    if (const auto open = name.find('('); open != std::string::npos) name.erase(open);
    return name;
}

// Joins a trace message's arguments into one line, separated by single spaces. Readable arguments
// appear as text, and all others appear as a bracketed hex dump of up to 16 bytes.
std::string trace_text(const TraceMessage& message) {
    std::string text;
    for (const auto& argument : message.arguments) {
        // Every trailing zero byte is stripped, not only the last one, so a fixed-size string
        // field padded with zeros also reads as text.
        std::size_t length = argument.size();
        while (length > 0 && argument[length - 1] == 0) --length;  // strings arrive with their terminator
        // An argument counts as text only if something is left after trimming and each byte is
        // printable ASCII or one of newline, tab and carriage return. An empty or all-zero
        // argument fails this and is dumped as "<>" or "<00 00 ...>". The hex dump covers the
        // whole argument, trailing zeros included.
        const bool printable = length > 0 && std::all_of(argument.begin(), argument.begin() + length, [](auto c) {
            return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r';
        });
        // The separator goes before every argument except the first, since each argument appends
        // at least its brackets. Trailing line breaks are trimmed once, after the loop, so a
        // message ending in "\r\n" prints on one line.
        if (!text.empty()) text += ' ';
        // Only the trimmed length is copied, so the terminator never reaches the journal.
        if (printable)
            text.append(argument.begin(), argument.begin() + length);
        else
            text += "<" + hex_bytes(argument, 16) + ">";
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

namespace {

// Pairs an NTSTATUS with its name, for the linear lookups in nt_status_name and
// status_name_or_null.
struct StatusName {
    NTSTATUS status;
    const char* name;
};
// Searched front to back, so the first entry with a matching value gives the name.
constexpr StatusName kNtStatusNames[] = {
    {STATUS_SUCCESS, "STATUS_SUCCESS"},
    {STATUS_PENDING, "STATUS_PENDING"},
    {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
    {STATUS_MORE_PROCESSING_REQUIRED, "STATUS_MORE_PROCESSING_REQUIRED"},
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {STATUS_CANCELLED, "STATUS_CANCELLED"},
    {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
    {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    {STATUS_DEVICE_REMOVED, "STATUS_DEVICE_REMOVED"},
    {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    {STATUS_NO_MORE_ENTRIES, "STATUS_NO_MORE_ENTRIES"},
    {STATUS_INTEGER_OVERFLOW, "STATUS_INTEGER_OVERFLOW"},
    {static_cast<NTSTATUS>(0x80000011), "STATUS_DEVICE_BUSY"},
};

// Pairs the type byte of an NDIS object header with its name, for object_type_text.
struct ObjectTypeName {
    UCHAR type;
    const char* name;
};
// Searched linearly by object_type_text. A type not listed here falls back to its hex byte.
constexpr ObjectTypeName kObjectTypeNames[] = {
    {NDIS_OBJECT_TYPE_DEFAULT, "NDIS_OBJECT_TYPE_DEFAULT"},
    {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, "NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS"},
    {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, "NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION"},
    {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, "NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT"},
    {NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES, "NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_RSS_CAPABILITIES, "NDIS_OBJECT_TYPE_RSS_CAPABILITIES"},
    {NDIS_OBJECT_TYPE_RSS_PARAMETERS, "NDIS_OBJECT_TYPE_RSS_PARAMETERS"},
    {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, "NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS"},
    {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, "NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS"},
    {NDIS_OBJECT_TYPE_OID_REQUEST, "NDIS_OBJECT_TYPE_OID_REQUEST"},
    {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, "NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS"},
    {NDIS_OBJECT_TYPE_STATUS_INDICATION, "NDIS_OBJECT_TYPE_STATUS_INDICATION"},
    {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
     "NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, "NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES, "NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES,
     "NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_MINIPORT_DEVICE_POWER_NOTIFICATION, "NDIS_OBJECT_TYPE_MINIPORT_DEVICE_POWER_NOTIFICATION"},
    {NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES,
     "NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_OFFLOAD, "NDIS_OBJECT_TYPE_OFFLOAD"},
    {NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION, "NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION"},
    {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, "NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT"},
    {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES,
     "NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES"},
    {NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS, "NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS"},
};

// Indexed by the event's numeric value, so position i must name the event whose value is i.
// Inserting or reordering entries would misname every event after that point.
constexpr const char* kPnpEventNames[] = {
    "NdisDevicePnPEventQueryRemoved", "NdisDevicePnPEventRemoved",
    "NdisDevicePnPEventSurpriseRemoved", "NdisDevicePnPEventQueryStopped",
    "NdisDevicePnPEventStopped", "NdisDevicePnPEventPowerProfileChanged",
};

// A lookup that found no name returns the same hex text as raw, so the pair collapses to one copy.
// An unknown value reads "0x12345678" rather than "0x12345678 (0x12345678)", while a known one
// reads "NAME (0x...)".
std::string with_raw(const std::string& name, const std::string& raw) {
    return name == raw ? raw : name + " (" + raw + ")";
}

}  // namespace

// Always ends with the raw hex. The never-set sentinel therefore reads "(status never set)
// (0x...)" and stays identifiable.
std::string ndis_status_text(NDIS_STATUS status) {
    return with_raw(ndis_status_name(status), hex32(static_cast<ULONG>(status)));
}

// Unlike the NDIS lookup, this has no sentinel case: an unlisted NTSTATUS falls straight to hex.
std::string nt_status_name(NTSTATUS status) {
    for (const auto& n : kNtStatusNames)
        if (n.status == status) return n.name;
    return hex32(static_cast<ULONG>(status));
}

std::string nt_status_text(NTSTATUS status) {
    // Same name-plus-raw form as ndis_status_text, built on the NT table.
    return with_raw(nt_status_name(status), hex32(static_cast<ULONG>(status)));
}

// Takes a raw 32-bit value whose kind is not known. The NT table is tried first, so a value found
// in both tables gets its NT name. The result is null when neither table knows the value.
const char* status_name_or_null(ULONG value) {
    for (const auto& n : kNtStatusNames)
        if (static_cast<ULONG>(n.status) == value) return n.name;
    return ndis_status_name_or_null(static_cast<NDIS_STATUS>(value));
}

// A known type gives "NAME (0x..)" in hex8's uppercase form, and an unknown one gives "type 0x..".
std::string object_type_text(UCHAR type) {
    for (const auto& n : kObjectTypeNames)
        if (n.type == type) return std::string(n.name) + " (" + hex8(type) + ")";
    return "type " + hex8(type);
}

// The event is cast to an index and bounds-checked against the name array, so a value past the
// table reads "PnP event 9" instead of indexing out of range.
std::string pnp_event_text(NDIS_DEVICE_PNP_EVENT event) {
    const auto index = static_cast<std::size_t>(event);
    if (index < std::size(kPnpEventNames))
        return std::string(kPnpEventNames[index]) + " (" + std::to_string(index) + ")";
    return "PnP event " + std::to_string(index);
}

// The same collapse as the status texts: an OID without a name shows its hex value once.
std::string oid_text(NDIS_OID oid) { return with_raw(oid_name(oid), hex32(oid)); }

// Three tiers: the general NDIS OID table first, then the 802.11 list below, then lowercase hex.
// An OID that appears in both tables takes the general table's name.
std::string oid_name(NDIS_OID oid) {
    for (const auto& entry : kNdisOidCodeNames)
        if (entry.oid == oid) return entry.name;
    // The native 802.11 requests, which transcripts follow by name.
    static constexpr NdisOidCodeName kDot11Names[] = {
        {OID_DOT11_CURRENT_OPERATION_MODE, "OID_DOT11_CURRENT_OPERATION_MODE"},
        {OID_DOT11_RESET_REQUEST, "OID_DOT11_RESET_REQUEST"},
        {OID_DOT11_DESIRED_SSID_LIST, "OID_DOT11_DESIRED_SSID_LIST"},
        {OID_DOT11_WPS_ENABLED, "OID_DOT11_WPS_ENABLED"},
        {OID_DOT11_START_AP_REQUEST, "OID_DOT11_START_AP_REQUEST"},
        {OID_DOT11_DISASSOCIATE_PEER_REQUEST, "OID_DOT11_DISASSOCIATE_PEER_REQUEST"},
        {OID_DOT11_INCOMING_ASSOCIATION_DECISION, "OID_DOT11_INCOMING_ASSOCIATION_DECISION"},
        {OID_DOT11_ADDITIONAL_IE, "OID_DOT11_ADDITIONAL_IE"},
        {OID_DOT11_ENUM_PEER_INFO, "OID_DOT11_ENUM_PEER_INFO"},
        {OID_DOT11_CREATE_MAC, "OID_DOT11_CREATE_MAC"},
        {OID_DOT11_DELETE_MAC, "OID_DOT11_DELETE_MAC"},
        {OID_DOT11_OPERATION_MODE_CAPABILITY, "OID_DOT11_OPERATION_MODE_CAPABILITY"},
        {OID_DOT11_ATIM_WINDOW, "OID_DOT11_ATIM_WINDOW"},
        {OID_DOT11_SCAN_REQUEST, "OID_DOT11_SCAN_REQUEST"},
        {OID_DOT11_CURRENT_PHY_TYPE, "OID_DOT11_CURRENT_PHY_TYPE"},
        {OID_DOT11_NIC_POWER_STATE, "OID_DOT11_NIC_POWER_STATE"},
        {OID_DOT11_OPTIONAL_CAPABILITY, "OID_DOT11_OPTIONAL_CAPABILITY"},
        {OID_DOT11_STATION_ID, "OID_DOT11_STATION_ID"},
        {OID_DOT11_MEDIUM_OCCUPANCY_LIMIT, "OID_DOT11_MEDIUM_OCCUPANCY_LIMIT"},
        {OID_DOT11_CF_POLLABLE, "OID_DOT11_CF_POLLABLE"},
        {OID_DOT11_CFP_PERIOD, "OID_DOT11_CFP_PERIOD"},
        {OID_DOT11_CFP_MAX_DURATION, "OID_DOT11_CFP_MAX_DURATION"},
        {OID_DOT11_POWER_MGMT_MODE, "OID_DOT11_POWER_MGMT_MODE"},
        {OID_DOT11_OPERATIONAL_RATE_SET, "OID_DOT11_OPERATIONAL_RATE_SET"},
        {OID_DOT11_BEACON_PERIOD, "OID_DOT11_BEACON_PERIOD"},
        {OID_DOT11_DTIM_PERIOD, "OID_DOT11_DTIM_PERIOD"},
        {OID_DOT11_RTS_THRESHOLD, "OID_DOT11_RTS_THRESHOLD"},
        {OID_DOT11_SHORT_RETRY_LIMIT, "OID_DOT11_SHORT_RETRY_LIMIT"},
        {OID_DOT11_FRAGMENTATION_THRESHOLD, "OID_DOT11_FRAGMENTATION_THRESHOLD"},
        {OID_DOT11_SUPPORTED_PHY_TYPES, "OID_DOT11_SUPPORTED_PHY_TYPES"},
        {OID_DOT11_CURRENT_REG_DOMAIN, "OID_DOT11_CURRENT_REG_DOMAIN"},
        {OID_DOT11_CURRENT_CHANNEL, "OID_DOT11_CURRENT_CHANNEL"},
        {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, "OID_DOT11_REG_DOMAINS_SUPPORT_VALUE"},
        {OID_DOT11_SUPPORTED_DATA_RATES_VALUE, "OID_DOT11_SUPPORTED_DATA_RATES_VALUE"},
        {OID_DOT11_CURRENT_FREQUENCY, "OID_DOT11_CURRENT_FREQUENCY"},
        {OID_DOT11_NIC_SPECIFIC_EXTENSION, "OID_DOT11_NIC_SPECIFIC_EXTENSION"},
        {OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST, "OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST"},
        {OID_DOT11_CURRENT_ADDRESS, "OID_DOT11_CURRENT_ADDRESS"},
        {OID_DOT11_PERMANENT_ADDRESS, "OID_DOT11_PERMANENT_ADDRESS"},
        {OID_DOT11_MULTICAST_LIST, "OID_DOT11_MULTICAST_LIST"},
        {OID_DOT11_MAXIMUM_LIST_SIZE, "OID_DOT11_MAXIMUM_LIST_SIZE"},
        {OID_DOT11_AUTO_CONFIG_ENABLED, "OID_DOT11_AUTO_CONFIG_ENABLED"},
        {OID_DOT11_ENUM_BSS_LIST, "OID_DOT11_ENUM_BSS_LIST"},
        {OID_DOT11_FLUSH_BSS_LIST, "OID_DOT11_FLUSH_BSS_LIST"},
        {OID_DOT11_POWER_MGMT_REQUEST, "OID_DOT11_POWER_MGMT_REQUEST"},
        {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, "OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST"},
        {OID_DOT11_DESIRED_BSSID_LIST, "OID_DOT11_DESIRED_BSSID_LIST"},
        {OID_DOT11_DESIRED_BSS_TYPE, "OID_DOT11_DESIRED_BSS_TYPE"},
        {OID_DOT11_CONNECT_REQUEST, "OID_DOT11_CONNECT_REQUEST"},
        {OID_DOT11_EXCLUDE_UNENCRYPTED, "OID_DOT11_EXCLUDE_UNENCRYPTED"},
        {OID_DOT11_STATISTICS, "OID_DOT11_STATISTICS"},
        {OID_DOT11_PRIVACY_EXEMPTION_LIST, "OID_DOT11_PRIVACY_EXEMPTION_LIST"},
        {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, "OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM"},
        {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, "OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR"},
        {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, "OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM"},
        {OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, "OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR"},
        {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, "OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM"},
        {OID_DOT11_CIPHER_DEFAULT_KEY_ID, "OID_DOT11_CIPHER_DEFAULT_KEY_ID"},
        {OID_DOT11_CIPHER_DEFAULT_KEY, "OID_DOT11_CIPHER_DEFAULT_KEY"},
        {OID_DOT11_CIPHER_KEY_MAPPING_KEY, "OID_DOT11_CIPHER_KEY_MAPPING_KEY"},
        {OID_DOT11_ENUM_ASSOCIATION_INFO, "OID_DOT11_ENUM_ASSOCIATION_INFO"},
        {OID_DOT11_DISCONNECT_REQUEST, "OID_DOT11_DISCONNECT_REQUEST"},
        {OID_DOT11_UNICAST_USE_GROUP_ENABLED, "OID_DOT11_UNICAST_USE_GROUP_ENABLED"},
        {OID_DOT11_HARDWARE_PHY_STATE, "OID_DOT11_HARDWARE_PHY_STATE"},
        {OID_DOT11_DESIRED_PHY_LIST, "OID_DOT11_DESIRED_PHY_LIST"},
        {OID_DOT11_CURRENT_PHY_ID, "OID_DOT11_CURRENT_PHY_ID"},
        {OID_DOT11_MEDIA_STREAMING_ENABLED, "OID_DOT11_MEDIA_STREAMING_ENABLED"},
        {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, "OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD"},
        {OID_DOT11_ACTIVE_PHY_LIST, "OID_DOT11_ACTIVE_PHY_LIST"},
        {OID_DOT11_EXTSTA_CAPABILITY, "OID_DOT11_EXTSTA_CAPABILITY"},
        {OID_DOT11_DATA_RATE_MAPPING_TABLE, "OID_DOT11_DATA_RATE_MAPPING_TABLE"},
        {OID_DOT11_IBSS_PARAMS, "OID_DOT11_IBSS_PARAMS"},
        {OID_DOT11_SAFE_MODE_ENABLED, "OID_DOT11_SAFE_MODE_ENABLED"},
        {OID_DOT11_HIDDEN_NETWORK_ENABLED, "OID_DOT11_HIDDEN_NETWORK_ENABLED"},
        {OID_DOT11_ASSOCIATION_PARAMS, "OID_DOT11_ASSOCIATION_PARAMS"},
        {OID_DOT11_PMKID_LIST, "OID_DOT11_PMKID_LIST"},
        {OID_DOT11_PORT_STATE_NOTIFICATION, "OID_DOT11_PORT_STATE_NOTIFICATION"},
        {OID_DOT11_AVAILABLE_CHANNEL_LIST, "OID_DOT11_AVAILABLE_CHANNEL_LIST"},
        {OID_DOT11_AVAILABLE_FREQUENCY_LIST, "OID_DOT11_AVAILABLE_FREQUENCY_LIST"},
        {OID_DOT11_PREFERRED_MAC, "OID_DOT11_PREFERRED_MAC"},
        {OID_DOT11_VIRTUAL_STATION_CAPABILITY, "OID_DOT11_VIRTUAL_STATION_CAPABILITY"},
        {OID_DOT11_WFD_DEVICE_CAPABILITY, "OID_DOT11_WFD_DEVICE_CAPABILITY"},
        {OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, "OID_DOT11_WFD_GROUP_OWNER_CAPABILITY"},
        {OID_DOT11_WFD_DEVICE_INFO, "OID_DOT11_WFD_DEVICE_INFO"},
        {OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, "OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST"},
        {OID_DOT11_WFD_DISCOVER_REQUEST, "OID_DOT11_WFD_DISCOVER_REQUEST"},
        {OID_DOT11_WFD_ENUM_DEVICE_LIST, "OID_DOT11_WFD_ENUM_DEVICE_LIST"},
        {OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, "OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY"},
        {OID_DOT11_WFD_ADDITIONAL_IE, "OID_DOT11_WFD_ADDITIONAL_IE"},
        {OID_DOT11_WFD_FLUSH_DEVICE_LIST, "OID_DOT11_WFD_FLUSH_DEVICE_LIST"},
        {OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, "OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST"},
        {OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, "OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE"},
        {OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, "OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION"},
        {OID_DOT11_WFD_SEND_INVITATION_REQUEST, "OID_DOT11_WFD_SEND_INVITATION_REQUEST"},
        {OID_DOT11_WFD_SEND_INVITATION_RESPONSE, "OID_DOT11_WFD_SEND_INVITATION_RESPONSE"},
        {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, "OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST"},
        {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE, "OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE"},
        {OID_DOT11_WFD_GET_DIALOG_TOKEN, "OID_DOT11_WFD_GET_DIALOG_TOKEN"},
        {OID_DOT11_WFD_STOP_DISCOVERY, "OID_DOT11_WFD_STOP_DISCOVERY"},
        {OID_DOT11_WFD_DESIRED_GROUP_ID, "OID_DOT11_WFD_DESIRED_GROUP_ID"},
        {OID_DOT11_WFD_START_GO_REQUEST, "OID_DOT11_WFD_START_GO_REQUEST"},
        {OID_DOT11_WFD_GROUP_START_PARAMETERS, "OID_DOT11_WFD_GROUP_START_PARAMETERS"},
        {OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, "OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST"},
        {OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, "OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST"},
        {OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, "OID_DOT11_WFD_GROUP_JOIN_PARAMETERS"},
        {OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED, "OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED"},
        {OID_DOT11_POWER_MGMT_MODE_STATUS, "OID_DOT11_POWER_MGMT_MODE_STATUS"},
        {OID_DOT11_OFFLOAD_NETWORK_LIST, "OID_DOT11_OFFLOAD_NETWORK_LIST"},
    };
    // A linear search like the first tier. Only an OID missing from both tables reaches the hex
    // fallback.
    for (const auto& entry : kDot11Names)
        if (entry.oid == oid) return entry.name;
    return hex32(oid);
}

// The switch has no default, so a value outside the seven states reaches the final "?" instead of
// returning nothing.
const char* to_string(AdapterState state) {
    switch (state) {
        case AdapterState::Added: return "added";
        case AdapterState::Initializing: return "initializing";
        case AdapterState::Paused: return "paused";
        case AdapterState::Restarting: return "restarting";
        case AdapterState::Running: return "running";
        case AdapterState::Pausing: return "pausing";
        case AdapterState::Halted: return "halted";
    }
    return "?";
}

}  // namespace host
