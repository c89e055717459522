// Crash-dump data (the bug-check reason callback and its buffer) and the boot firmware table.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"
#include "platform/bugcheck.h"
#include "platform/io.h"

constexpr ULONG DUMP_ALLOCATION_SIZE = 0x21000;
constexpr ULONG DUMP_BUFFER_SIZE = 0x20000;
constexpr ULONG DUMP_HEADER_SIZE = 32;
constexpr ULONG DUMP_RECORD_SIZE = 64;

NTSTATUS adapter_list_init();
void adapter_list_add(AdapterContext* ctx);
void adapter_list_remove(AdapterContext* ctx);

void bugcheck_register(DRIVER_OBJECT* driver_object);
void bugcheck_deregister();
void bugcheck_dump_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length);

// What runs at crash time (HIGH_LEVEL, no lock but a test of the adapter-list lock).
void bugcheck_snapshot_registers();
ULONG bugcheck_dump_header(UCHAR* buffer, ULONG maximum);
ULONG bugcheck_adapter_record(AdapterContext* ctx, UCHAR* record);
void bugcheck_phy_read(AdapterContext* ctx, ULONG reg, ULONG* value);

// The boot firmware table (found at PASSIVE level; the copy lives until unload). boot_table_has_mac is declared
// with the chip layer's calls.
PVOID boot_table_find();
PVOID boot_table_scan_memory();
PVOID boot_table_query_acpi(ULONG signature);
bool boot_table_valid(const UCHAR* candidate, ULONG available);
ULONG boot_table_type(const UCHAR* table);       // 1 "iBFT", 2 "BIFT", 4 "BFFT", 0 other
LONG boot_table_mac_match(const UCHAR* table, const UCHAR* mac);  // 0 first NIC, 1 second, -1 none
void boot_table_free(PVOID table);
