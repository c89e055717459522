// The bug-check callback's registration and dump buffer; the dump, adapter list and boot table are seams.
#include "miniport/crash_dump.h"

#include "common/seam.h"
#include "miniport/driver_entry.h"
#include "platform/irql.h"
#include "platform/pool.h"

namespace {

constexpr ULONG kDumpTag = make_tag("Svxd");
constexpr ULONG kPageSize = 0x1000;
UCHAR kComponentName[] = "svxqz1g";

}  // namespace

NTSTATUS adapter_list_init() { return static_cast<NTSTATUS>(seam_call("adapter_list_init", nullptr)); }
void adapter_list_add(AdapterContext* ctx) { seam_call("adapter_list_add", ctx); }
void adapter_list_remove(AdapterContext* ctx) { seam_call("adapter_list_remove", ctx); }

void bugcheck_register(DRIVER_OBJECT* driver_object) {
    (void)driver_object;
    if (driver_globals.bugcheck_registered) return;
    // The buffer comes first: a callback registered without one, or a buffer kept without a registered
    // callback, would never be given back by the unload.
    PVOID allocation = ExAllocatePoolWithTag(NonPagedPoolNx, DUMP_ALLOCATION_SIZE, kDumpTag);
    if (allocation == nullptr) return;
    KBUGCHECK_REASON_CALLBACK_RECORD& record = driver_globals.bugcheck_record;
    record.State = 0;
    if (!KeRegisterBugCheckReasonCallback(&record, bugcheck_dump_callback, KbCallbackSecondaryDumpData,
                                          kComponentName)) {
        ExFreePoolWithTag(allocation, kDumpTag);
        return;
    }
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(allocation);
    driver_globals.dump_allocation = allocation;
    driver_globals.dump_buffer = reinterpret_cast<UCHAR*>((start + kPageSize - 1) & ~ULONG_PTR{kPageSize - 1});
    driver_globals.dump_size = DUMP_BUFFER_SIZE;
    NdisZeroMemory(driver_globals.dump_buffer, DUMP_BUFFER_SIZE);
    driver_globals.bugcheck_registered = 1;
}

void bugcheck_deregister() {
    if (!driver_globals.bugcheck_registered || KeGetCurrentIrql() >= HIGH_LEVEL) return;
    KeDeregisterBugCheckReasonCallback(&driver_globals.bugcheck_record);
    ExFreePoolWithTag(driver_globals.dump_allocation, kDumpTag);
    driver_globals.dump_allocation = nullptr;
    driver_globals.dump_buffer = nullptr;
    driver_globals.dump_size = 0;
    driver_globals.bugcheck_registered = 0;
}

void bugcheck_dump_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length) {
    (void)reason;
    (void)record;
    (void)reason_specific_data;
    (void)reason_specific_data_length;
    seam_call("bugcheck_dump_callback", nullptr);
}

PVOID boot_table_find() {
    seam_call("boot_table_find", nullptr);
    return nullptr;
}

void boot_table_free(PVOID table) {
    (void)table;
    seam_call("boot_table_free", nullptr);
}

bool boot_table_has_mac(PVOID table, const UCHAR* mac) {
    (void)table;
    (void)mac;
    return seam_call("boot_table_has_mac", nullptr) != 0;
}
