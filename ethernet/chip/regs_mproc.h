// The management processor's space: its registers, the segment words the driver reads and writes, and its locks.
#pragma once

#include "platform/types.h"

constexpr ULONG MPROC_SPACE_SIZE = 0x10000;
constexpr ULONG MPROC_WINDOW = 0x10000;  // register-window address of the management space on Velka
constexpr ULONG MPROC_STATUS_FIELDS = 0x0008;
constexpr ULONG MPROC_DOORBELL = 0x000c;
constexpr ULONG MPROC_TIMER = 0x00b0;
constexpr ULONG MPROC_SEGMENT = 0x4000;
constexpr ULONG MPROC_SIGNATURE = 0x41504521;
constexpr ULONG MPROC_FW_REVISION = 0x4004;
constexpr ULONG MPROC_FW_STATUS = 0x400c;
constexpr ULONG MPROC_FW_FEATURES = 0x4010;  // bit 1: events to the management firmware are off
constexpr ULONG MPROC_AREA_OFFSET = 0x401c;
constexpr ULONG MPROC_AREA_SIZE = 0x4020;
constexpr ULONG MPROC_ACK_COUNTER = 0x4078;
constexpr ULONG MPROC_HOST_SEGMENT = 0x4200;
constexpr ULONG MPROC_HOST_SEGMENT_LENGTH = 0x2c;
constexpr ULONG MPROC_HOST_SIGNATURE = 0x484f5354;  // "HOST"
constexpr ULONG MPROC_HOST_LENGTH = 0x4204;
constexpr ULONG MPROC_HOST_INIT_COUNT = 0x4208;
constexpr ULONG MPROC_HOST_DRIVER_VERSION = 0x420c;
constexpr ULONG MPROC_HOST_BEHAVIOUR = 0x4210;
constexpr ULONG MPROC_FEATURES = 0x4014;  // bit 6: the firmware takes the wake patterns itself (Leffa)
constexpr ULONG MPROC_HOST_STATE = 0x421c;
constexpr ULONG MPROC_HOST_STATUS = 0x4224;
constexpr ULONG MPROC_HOST_PRODUCT_VERSION = 0x4228;
constexpr ULONG MPROC_DRIVER_VERSION_WORD = 0x610f0601;
constexpr ULONG MPROC_EVENT_WORD = 0x4300;
constexpr ULONG MPROC_EVENT_LENGTH = 0x4304;
constexpr ULONG MPROC_PENDING = 0x80000000;
constexpr ULONG MPROC_CMD_MEM_READ = 0x80001610;
constexpr ULONG MPROC_CMD_MEM_WRITE = 0x80001710;

// The transmit-filter table the management firmware publishes (Casko).
constexpr ULONG MPROC_TX_FILTER_MIN_REVISION = 228;
constexpr ULONG MPROC_TX_FILTER_CHECK = 0x40d4;  // bits 16-23 must be MPROC_TX_FILTER_CHECK_VALUE
constexpr ULONG MPROC_TX_FILTER_CHECK_VALUE = 0x10;
constexpr ULONG MPROC_TX_FILTER_TABLE = 0x40d8;   // bits 0-11: the table's offset from MPROC_SEGMENT
constexpr ULONG MPROC_TX_FILTER_ACTIVE = 0x40dc;  // non-zero: the table is in force
constexpr ULONG MPROC_TX_FILTER_COUNTING = 0x40e0;  // bit i: count the matches of filter i

// Lock request registers (+ 4 lock); each lock's grant register lies MPROC_LOCK_GRANT_DISTANCE above its request.
constexpr ULONG MPROC_LOCK_REQUEST = 0x2c;
constexpr ULONG MPROC_LOCK_REQUEST_MULTI_FUNCTION = 0x5000;  // Velka, Pirel, Dunmo
constexpr ULONG MPROC_LOCK_REQUEST_LEFFA = 0x7000;
constexpr ULONG MPROC_LOCK_GRANT_DISTANCE = 0x20;
