// Crash-dump data (the bug-check reason callback and its buffer) and the boot firmware table.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"
#include "platform/bugcheck.h"
#include "platform/io.h"

constexpr ULONG DUMP_ALLOCATION_SIZE = 0x21000;
constexpr ULONG DUMP_BUFFER_SIZE = 0x20000;

NTSTATUS adapter_list_init();
void adapter_list_add(AdapterContext* ctx);
void adapter_list_remove(AdapterContext* ctx);

void bugcheck_register(DRIVER_OBJECT* driver_object);
void bugcheck_deregister();
void bugcheck_dump_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length);

PVOID boot_table_find();
void boot_table_free(PVOID table);
