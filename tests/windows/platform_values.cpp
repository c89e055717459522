// The platform side of the conformance check: each shared name's value, record size or field offset as the
// platform headers give them.
#include "platform/bugcheck.h"
#include "platform/dma.h"
#include "platform/dot11.h"
#include "platform/dot11_status.h"
#include "platform/dot11_wfd.h"
#include "platform/event.h"
#include "platform/firmware.h"
#include "platform/interlocked.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/irql.h"
#include "platform/list_entry.h"
#include "platform/lookaside.h"
#include "platform/mmio.h"
#include "platform/ndis_capabilities.h"
#include "platform/ndis_config.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_file.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_port.h"
#include "platform/ndis_status.h"
#include "platform/ndis_timer.h"
#include "platform/ndis_workitem.h"
#include "platform/ntstrsafe.h"
#include "platform/pci.h"
#include "platform/pool.h"
#include "platform/processor.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/routines.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/trace.h"
#include "platform/types.h"
#include "platform/usb.h"

#include <cstddef>
#include <type_traits>

#include "windows/conformance.h"
#include "windows/platform_values.h"

namespace conformance {
namespace {

// An integer or enum is widened to unsigned long long with the size of its type; a negative signed
// value comes out sign-extended. Any other type is recorded with size 0 as not a number, the same
// mark SdkEntry uses.
template <class T>
constexpr PlatformEntry constant_entry(const char* name, T value) {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return {Kind::constant, name, static_cast<unsigned long long>(value), sizeof(T)};
    } else {
        return {Kind::constant, name, 0, 0};
    }
}

// Each macro expands to one initializer with a trailing comma, so the included file is just a list
// of macro calls. The stringized argument is the name that reports and listings use.
#define CONF_CONST(name) constant_entry(#name, name),
// compare never reads our size for sizes and offsets; 1 only keeps it nonzero.
#define CONF_SIZE(record) PlatformEntry{Kind::size, #record, sizeof(record), 1},
#define CONF_FIELD(record, field) PlatformEntry{Kind::offset, #record "." #field, offsetof(record, field), 1},

// The order comes from shared_names.inc and must match the SDK side, because compare pairs entries
// by index.
const PlatformEntry kPlatformValues[] = {
#include "shared_names.inc"
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const PlatformEntry> platform_values() { return kPlatformValues; }

}  // namespace conformance
