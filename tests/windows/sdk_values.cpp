// The SDK side of the conformance check: each shared name's value, record size or field offset as the Windows
// SDK headers give them, laid out in a section of its own that the build extracts (cross-compiled, never run).
#include "sdk_headers.h"

#include <cstddef>
#include <type_traits>

// mingw-w64's ntddndis.h defines this through NET_IF_LINK_SPEED_UNKNOWN, which none of its headers defines: it
// stays unevaluated (a listed difference).
#if !defined(NET_IF_LINK_SPEED_UNKNOWN)
#undef NDIS_LINK_SPEED_UNKNOWN
#define NDIS_LINK_SPEED_UNKNOWN (conformance_unevaluated{})
struct conformance_unevaluated {};
#endif

// Values ddk/ndis.h defines, as it writes them (the header itself does not compile as C++ with NDIS 6 enabled).
#include "kit_defines.inc"

namespace {
struct SdkEntry {
    unsigned long long value;
    unsigned long long size;  // of the constant's type; 1 for a size or an offset; 0 for a field the SDK lacks
};

template <class T>
constexpr SdkEntry constant_entry(T value) {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return {static_cast<unsigned long long>(value), sizeof(T)};
    } else {
        return {0, 0};
    }
}
}  // namespace

#define CONF_CONST(name) constant_entry(name),
#define CONF_SIZE(record) SdkEntry{sizeof(record), 1},
#define CONF_FIELD(record, field)                                                        \
    []<class R = record>() constexpr -> SdkEntry {                                       \
        if constexpr (requires(R r) { r.field; }) return {__builtin_offsetof(R, field), 1}; \
        else return {0, 0};                                                              \
    }(),

constexpr SdkEntry kValues[] = {
#include "shared_names.inc"
};

// The section starts with {count, "SDKC"}: the linker may pad what follows.
struct SdkSection {
    SdkEntry head;
    SdkEntry values[sizeof(kValues) / sizeof(SdkEntry)];
};
constexpr SdkSection make_section() {
    SdkSection section{};
    section.head = {sizeof(kValues) / sizeof(SdkEntry), 0x434B4453};
    for (unsigned long long i = 0; i < section.head.value; ++i) section.values[i] = kValues[i];
    return section;
}

extern "C" __attribute__((section(".sdkconf"), used)) const SdkSection conformance_sdk_values = make_section();
