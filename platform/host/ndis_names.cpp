// Names and text of NDIS values for transcripts: status codes, OIDs, adapter states, trace messages.
#include "host/ndis_host.h"

#include <cstdio>

#include "host/ndis_host_internal.h"

namespace host {

std::string hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// The first bytes of a buffer in hex, for the journal: "01 02 03 ... (+61)".
std::string hex_bytes(std::span<const UCHAR> bytes, std::size_t limit) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(pair, sizeof(pair), i ? " %02x" : "%02x", bytes[i]);
        text += pair;
    }
    if (bytes.size() > limit) text += " ... (+" + std::to_string(bytes.size() - limit) + ")";
    return text;
}

std::string hex8(UCHAR value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

const char* request_type_text(NDIS_REQUEST_TYPE type) {
    switch (type) {
        case NdisRequestQueryInformation: return "query";
        case NdisRequestSetInformation: return "set";
        case NdisRequestQueryStatistics: return "query-statistics";
        case NdisRequestMethod: return "method";
    }
    return "unknown";
}

std::string ndis_status_name(NDIS_STATUS status) {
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
    };
    for (const auto& n : kNames)
        if (n.status == status) return n.name;
    if (status == kUnsetNblStatus) return "(status never set)";
    return hex32(static_cast<ULONG>(status));
}

std::string trace_text(const TraceMessage& message) {
    std::string text;
    for (const auto& argument : message.arguments) {
        std::size_t length = argument.size();
        while (length > 0 && argument[length - 1] == 0) --length;  // strings arrive with their terminator
        const bool printable = length > 0 && std::all_of(argument.begin(), argument.begin() + length, [](auto c) {
            return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r';
        });
        if (!text.empty()) text += ' ';
        if (printable)
            text.append(argument.begin(), argument.begin() + length);
        else
            text += "<" + hex_bytes(argument, 16) + ">";
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string oid_name(NDIS_OID oid) {
    for (const auto& entry : kNdisOidCodeNames)
        if (entry.oid == oid) return entry.name;
    return hex32(oid);
}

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
