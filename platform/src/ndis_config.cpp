// NDIS configuration access over the host's keyword stores, and the NDIS string helpers.
#include "platform/ndis_config.h"

#include <cstring>
#include <optional>
#include <string>

#include "checks.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"
#include "platform/pool.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace {

constexpr const char* kKind = "config";
constexpr ULONG kConfigTag = 0x6643444e;  // "NDCf"
constexpr ULONG kStringTag = 0x7453444e;  // "NDSt"
// The largest even USHORT value, so a truncated byte count always covers whole WCHARs: at most
// 32767 characters.
constexpr USHORT kMaxStringBytes = 0xFFFE;

// Resolves a handle through the host's table of open configuration objects. An unknown or already
// closed handle is reported and gives null.
host::ConfigObject* find_config(const char* call, NDIS_HANDLE handle) {
    host::NdisHost* host = host::require_ndis_host(call);
    if (host == nullptr) return nullptr;
    auto& configs = host->objects().configs;
    auto it = configs.find(handle);
    if (it == configs.end()) {
        machine().violation(call, "not an open configuration handle");
        return nullptr;
    }
    return it->second.get();
}

// A counted string the driver passed, checked before it is read.
std::optional<std::u16string_view> keyword_of(const char* call, const NDIS_STRING* keyword) {
    // A string is refused if it is null, has a nonzero length with no buffer, has an odd byte
    // length, or has a length beyond its MaximumLength. No terminator is needed. Length counts
    // bytes, so a Length of 10 yields a 5-character view.
    if (keyword == nullptr || (keyword->Length != 0 && keyword->Buffer == nullptr) || keyword->Length % 2 != 0 ||
        keyword->Length > keyword->MaximumLength) {
        machine().violation(call, "malformed keyword string");
        return std::nullopt;
    }
    return std::u16string_view(keyword->Buffer, keyword->Length / sizeof(WCHAR));
}

// Text over 32767 characters is cut to fit. The text is then kept in the config object's strings,
// and the returned string points into that kept copy rather than the argument. MaximumLength
// equals Length, so no terminator is counted in either.
NDIS_STRING counted(host::ConfigObject& config, std::u16string text) {
    if (text.size() * sizeof(WCHAR) > kMaxStringBytes) text.resize(kMaxStringBytes / sizeof(WCHAR));
    config.strings.push_back(std::move(text));
    std::u16string& kept = config.strings.back();
    NDIS_STRING result;
    result.Buffer = kept.data();
    result.Length = static_cast<USHORT>(kept.size() * sizeof(WCHAR));
    result.MaximumLength = result.Length;
    return result;
}

// Returns -1 for anything that is not a hexadecimal digit; callers use this to refuse the whole
// value.
int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT* ConfigObject, NDIS_HANDLE* ConfigurationHandle) {
    constexpr const char* kCall = "NdisOpenConfigurationEx";
    // The handle is cleared first, so every failure path leaves it null.
    if (ConfigurationHandle != nullptr) *ConfigurationHandle = nullptr;
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return NDIS_STATUS_FAILURE;
    if (ConfigObject == nullptr || ConfigurationHandle == nullptr) {
        machine().violation(kCall, "null argument");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Older callers pass the adapter handle itself where the object belongs.
    NDIS_HANDLE target = nullptr;
    // A raw adapter handle is accepted in place of a configuration object, so the header is only
    // inspected when that lookup fails.
    if (host->adapter_from_handle(ConfigObject) != nullptr) {
        target = ConfigObject;
    } else {
        const NDIS_OBJECT_HEADER& header = ConfigObject->Header;
        if (header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
            header.Revision != NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
            header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1) {
            machine().violation(kCall, "configuration object needs header 0xA9/1/12");
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        target = ConfigObject->NdisHandle;
    }
    host::KeywordStore* store = nullptr;
    host::OwnerRef owner;
    // Adapter handles are tried before driver handles. An adapter owner also records its driver,
    // while a driver-only owner has no adapter.
    if (host::Adapter* adapter = host->adapter_from_handle(target)) {
        store = &adapter->keywords();
        owner = host::OwnerRef{adapter, adapter->driver()};
    } else if (host::Driver* driver = host->driver_from_handle(target)) {
        store = &driver->keywords();
        owner = host::OwnerRef{nullptr, driver};
    } else {
        machine().violation(kCall, "NdisHandle is not an adapter or driver handle");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Fault injection runs after every argument check and before anything is allocated, so an
    // injected failure leaves no ledger entry or table entry behind.
    if (auto failure = machine().faults().should_fail_call(kCall)) return *failure;
    auto config = std::make_unique<host::ConfigObject>();
    config->owner = owner;
    config->store = store;
    const void* handle = config.get();
    // The ConfigObject's address is the handle, and it is recorded in the ledger under this tag
    // and kind. NdisCloseConfiguration removes the entry by the same handle and kind.
    machine().ledger().add(handle, sizeof(host::ConfigObject), kConfigTag, kKind);
    host->objects().configs[handle] = std::move(config);
    *ConfigurationHandle = const_cast<void*>(handle);
    return NDIS_STATUS_SUCCESS;
}

void NdisReadConfiguration(NDIS_STATUS* Status, NDIS_CONFIGURATION_PARAMETER** ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, NDIS_STRING* Keyword, NDIS_PARAMETER_TYPE ParameterType) {
    constexpr const char* kCall = "NdisReadConfiguration";
    if (Status == nullptr || ParameterValue == nullptr) {
        machine().violation(kCall, "null result pointer");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    *ParameterValue = nullptr;
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return;
    host::ConfigObject* config = find_config(kCall, ConfigurationHandle);
    if (config == nullptr) return;
    const auto keyword = keyword_of(kCall, Keyword);
    if (!keyword) return;
    if (auto failure = machine().faults().should_fail_call(kCall)) {
        *Status = *failure;
        return;
    }
    // The read is noted with the requested type before the lookup, so keywords that turn out to be
    // absent are noted as well.
    if (host::NdisHost* host = host::NdisHost::current_or_null())
        host->note_keyword_read(host::narrow(*keyword), ParameterType);
    const host::KeywordValue* value = config->store->find(*keyword);
    if (value == nullptr) return;

    // The parameter is stored in the config object, and the returned pointer refers to that stored
    // copy.
    config->parameters.emplace_back();
    NDIS_CONFIGURATION_PARAMETER& parameter = config->parameters.back();
    switch (value->kind) {
        case host::KeywordValue::Kind::Integer:
            // The requested type only chooses between hex and decimal for integer values; for the
            // other kinds the stored kind decides the returned type. A string keyword read as an
            // integer still comes back as a string.
            parameter.ParameterType =
                ParameterType == NdisParameterHexInteger ? NdisParameterHexInteger : NdisParameterInteger;
            parameter.ParameterData.IntegerData = value->integer;
            break;
        case host::KeywordValue::Kind::String:
            parameter.ParameterType = NdisParameterString;
            parameter.ParameterData.StringData = counted(*config, value->text);
            break;
        // Each string is followed by a NUL and the list ends with one more NUL. For {"a", "bc"}
        // this gives a\0bc\0\0: 6 characters, or 12 bytes.
        case host::KeywordValue::Kind::MultiString: {
            std::u16string joined;
            for (const auto& s : value->strings) {
                joined += s;
                joined.push_back(u'\0');
            }
            joined.push_back(u'\0');
            parameter.ParameterType = NdisParameterMultiString;
            parameter.ParameterData.StringData = counted(*config, std::move(joined));
            break;
        }
        case host::KeywordValue::Kind::Binary: {
            // The bytes are copied into the config object, so the returned buffer outlives the
            // store's value. The reported length is capped at 0xFFFF even when more bytes are
            // kept.
            config->buffers.push_back(value->binary);
            auto& bytes = config->buffers.back();
            parameter.ParameterType = NdisParameterBinary;
            parameter.ParameterData.BinaryData.Length =
                static_cast<USHORT>(std::min<std::size_t>(bytes.size(), 0xFFFF));
            parameter.ParameterData.BinaryData.Buffer = bytes.data();
            break;
        }
    }
    *ParameterValue = &parameter;
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(NDIS_STATUS* Status, NDIS_HANDLE ConfigurationHandle, NDIS_STRING* Keyword,
                            NDIS_CONFIGURATION_PARAMETER* ParameterValue) {
    constexpr const char* kCall = "NdisWriteConfiguration";
    if (Status == nullptr) {
        machine().violation(kCall, "null status pointer");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return;
    host::ConfigObject* config = find_config(kCall, ConfigurationHandle);
    if (config == nullptr) return;
    const auto keyword = keyword_of(kCall, Keyword);
    if (!keyword) return;
    if (ParameterValue == nullptr) {
        machine().violation(kCall, "null parameter");
        return;
    }
    host::KeywordValue value;
    switch (ParameterValue->ParameterType) {
        case NdisParameterInteger:
        case NdisParameterHexInteger:
            value = host::KeywordValue::of_int(ParameterValue->ParameterData.IntegerData,
                                               ParameterValue->ParameterType == NdisParameterHexInteger);
            break;
        case NdisParameterString:
        case NdisParameterMultiString: {
            // The value's string goes through the same checks as the keyword, so a malformed value
            // is reported and nothing is written.
            const auto text = keyword_of(kCall, &ParameterValue->ParameterData.StringData);
            if (!text) return;
            if (ParameterValue->ParameterType == NdisParameterString) {
                value.kind = host::KeywordValue::Kind::String;
                value.text = std::u16string(*text);
                // A terminator inside the counted text ends the registry string.
                if (auto end = value.text.find(u'\0'); end != std::u16string::npos) value.text.resize(end);
            } else {
                value.kind = host::KeywordValue::Kind::MultiString;
                std::u16string_view rest = *text;
                // Splitting stops at an empty piece, which marks the double terminator, or at the
                // end of the counted text. "a\0bc\0\0x" gives {"a", "bc"} and ignores the x. An
                // unterminated tail is kept, so "a\0b" gives {"a", "b"}.
                while (!rest.empty() && rest.front() != u'\0') {
                    const auto end = rest.find(u'\0');
                    value.strings.emplace_back(rest.substr(0, end));
                    if (end == std::u16string_view::npos) break;
                    rest.remove_prefix(end + 1);
                }
            }
            break;
        }
        case NdisParameterBinary: {
            const BINARY_DATA& data = ParameterValue->ParameterData.BinaryData;
            if (data.Length != 0 && data.Buffer == nullptr) {
                machine().violation(kCall, "binary value with a null buffer");
                return;
            }
            const auto* bytes = static_cast<const UCHAR*>(data.Buffer);
            value = host::KeywordValue::of_binary(std::span<const UCHAR>(bytes, data.Length));
            break;
        }
        default:
            machine().violation(kCall, "unknown parameter type " + std::to_string(ParameterValue->ParameterType));
            return;
    }
    // The injected fault comes after validation but before the store is touched, so a failed write
    // changes nothing.
    if (auto failure = machine().faults().should_fail_call(kCall)) {
        *Status = *failure;
        return;
    }
    // The write is recorded with the machine's current time alongside the converted value.
    config->store->record_write(*keyword, std::move(value), machine().now_ns());
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisReadNetworkAddress(NDIS_STATUS* Status, PVOID* NetworkAddress, ULONG* NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle) {
    constexpr const char* kCall = "NdisReadNetworkAddress";
    if (Status == nullptr || NetworkAddress == nullptr || NetworkAddressLength == nullptr) {
        machine().violation(kCall, "null result pointer");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return;
    host::ConfigObject* config = find_config(kCall, ConfigurationHandle);
    if (config == nullptr) return;
    if (auto failure = machine().faults().should_fail_call(kCall)) {
        *Status = *failure;
        return;
    }
    if (host::NdisHost* host = host::NdisHost::current_or_null())
        host->note_keyword_read("NetworkAddress", NdisParameterString);
    const host::KeywordValue* value = config->store->find(u"NetworkAddress");
    if (value == nullptr || value->kind != host::KeywordValue::Kind::String) return;
    // Hexadecimal digits, two per byte; separators between bytes are tolerated, anything else refuses the value.
    std::vector<UCHAR> bytes;
    // `high` holds the first digit of a byte not yet completed, or -1 when none is pending. A
    // separator while a digit is pending refuses the value. "00-1A-2b" gives the three bytes 00 1A
    // 2B, but "0-01" is refused.
    int high = -1;
    for (char16_t c : value->text) {
        if (c == u'-' || c == u':') {
            if (high >= 0) return;
            continue;
        }
        const int digit = hex_value(c);
        if (digit < 0) return;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<UCHAR>(high * 16 + digit));
            high = -1;
        }
    }
    // An odd number of digits, no digits at all, or more than 32 bytes leaves the status at
    // failure.
    if (high >= 0 || bytes.empty() || bytes.size() > 32) return;
    // The bytes are kept in the config object, so the returned pointer stays valid while the
    // configuration is open.
    config->buffers.push_back(std::move(bytes));
    *NetworkAddress = config->buffers.back().data();
    *NetworkAddressLength = static_cast<ULONG>(config->buffers.back().size());
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    constexpr const char* kCall = "NdisCloseConfiguration";
    // The result of the IRQL check is ignored here, so a close at the wrong level is reported but
    // still carries on.
    irql_at_most(kCall, PASSIVE_LEVEL);
    host::ConfigObject* config = find_config(kCall, ConfigurationHandle);
    if (config == nullptr) return;
    // Erasing the object also drops the strings, buffers and parameters kept in it. Any value read
    // earlier through this handle must not be used after the close.
    machine().ledger().remove(ConfigurationHandle, kKind);
    host::NdisHost::current_or_null()->objects().configs.erase(ConfigurationHandle);
}

// Each byte is widened to a WCHAR directly, with no code-page conversion. The terminator is
// counted in MaximumLength but not in Length, so "eth" gives a Length of 6 and a MaximumLength of
// 8.
void NdisInitializeString(NDIS_STRING* Destination, const UCHAR* Source) {
    constexpr const char* kCall = "NdisInitializeString";
    if (Destination == nullptr || Source == nullptr) {
        machine().violation(kCall, "null argument");
        return;
    }
    *Destination = NDIS_STRING{0, 0, nullptr};
    const std::size_t characters = std::strlen(reinterpret_cast<const char*>(Source));
    // With the terminator counted, the longest source accepted is 32766 characters.
    if ((characters + 1) * sizeof(WCHAR) > kMaxStringBytes) {
        machine().violation(kCall, "source text too long for a counted string");
        return;
    }
    const auto bytes = static_cast<ULONG>((characters + 1) * sizeof(WCHAR));
    PVOID block = nullptr;
    // If the allocation fails, Destination stays empty and nothing further is reported here.
    if (NdisAllocateMemoryWithTag(&block, bytes, kStringTag) != NDIS_STATUS_SUCCESS) return;
    auto* buffer = static_cast<WCHAR*>(block);
    for (std::size_t i = 0; i < characters; ++i) buffer[i] = static_cast<WCHAR>(Source[i]);
    buffer[characters] = 0;
    Destination->Buffer = buffer;
    Destination->Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    Destination->MaximumLength = static_cast<USHORT>(bytes);
}

void NdisFreeString(NDIS_STRING String) {
    // The block is released with MaximumLength as its size, which matches the byte count
    // NdisInitializeString allocated.
    if (String.Buffer != nullptr) NdisFreeMemory(String.Buffer, String.MaximumLength, 0);
}

// Characters at or above 0x80 become '?'. At most MaximumLength characters are copied and no
// terminator is written. Ten characters into a MaximumLength of 4 gives 4 bytes, a Length of 4,
// and NDIS_STATUS_BUFFER_OVERFLOW.
NDIS_STATUS NdisUnicodeStringToAnsiString(ANSI_STRING* Destination, const NDIS_STRING* Source) {
    constexpr const char* kCall = "NdisUnicodeStringToAnsiString";
    if (Destination == nullptr || Source == nullptr ||
        (Destination->MaximumLength != 0 && Destination->Buffer == nullptr)) {
        machine().violation(kCall, "null argument");
        return NDIS_STATUS_FAILURE;
    }
    const auto text = keyword_of(kCall, Source);
    if (!text) return NDIS_STATUS_FAILURE;
    const std::size_t fits = std::min<std::size_t>(text->size(), Destination->MaximumLength);
    for (std::size_t i = 0; i < fits; ++i) {
        const char16_t c = (*text)[i];
        Destination->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    Destination->Length = static_cast<USHORT>(fits);
    return fits == text->size() ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
}
