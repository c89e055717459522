// Register, NIC-memory and configuration-window access, the chip locks, and the management processor's operations.
#pragma once

#include <bit>
#include <cstring>

#include "chip/nic_memory.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_mproc.h"
#include "common/adapter.h"
#include "platform/mmio.h"

// Driver states written to NIC memory 0xc04, the "HOST" segment and the driver-state event.
constexpr ULONG DRIVER_STATE_STARTED = 1;
constexpr ULONG DRIVER_STATE_UNLOADING = 2;
constexpr ULONG DRIVER_STATE_WAKE_ARMED = 3;
constexpr ULONG DRIVER_STATE_SUSPENDED = 4;

// Management-processor locks.
constexpr ULONG MPROC_LOCK_PHY = 0;
constexpr ULONG MPROC_LOCK_RESET = 1;
constexpr ULONG MPROC_LOCK_EVENT = 4;
constexpr ULONG MPROC_LOCK_NVRAM_DIRECTORY = 6;
constexpr ULONG MPROC_LOCK_CHIP = 7;
constexpr ULONG MPROC_LOCK_DRIVER_BIT = 0x1000;

// The record handed to mproc_send_event; also the buffer of the private OID that posts an event, so its bytes are
// fixed: a 32-byte OID header, code low/high byte, class, a spare byte, status out, data length, data.
constexpr ULONG MPROC_EVENT_HEADER_SIZE = 44;
struct MprocEventMessage {
    UCHAR oid_header[32];
    UCHAR code_low;
    UCHAR code_high;
    UCHAR event_class;
    UCHAR unused;
    ULONG status;
    ULONG data_length;
    UCHAR data[4];  // data_length bytes start here
};
static_assert(offsetof(MprocEventMessage, code_low) == 32);
static_assert(offsetof(MprocEventMessage, event_class) == 34);
static_assert(offsetof(MprocEventMessage, status) == 36);
static_assert(offsetof(MprocEventMessage, data_length) == 40);
static_assert(offsetof(MprocEventMessage, data) == MPROC_EVENT_HEADER_SIZE);

// Status values written to MprocEventMessage::status.
constexpr ULONG MPROC_EVENT_OK = 0;
constexpr ULONG MPROC_EVENT_LOCK_NOT_GRANTED = 3;
constexpr ULONG MPROC_EVENT_NOT_ACKNOWLEDGED = 16;
constexpr ULONG MPROC_EVENT_BAD_LENGTH = 17;
constexpr ULONG MPROC_EVENT_NOT_READY = 19;

// Management record layout (64 bytes each, at 64 n of management shared memory).
constexpr ULONG MGMT_RECORD_SIGNATURE = 0x5253434f;  // "OCSR"

// Little-endian fields of memory the chip shares with the host (status blocks, descriptors, management records).
// On a little-endian host each field is one load or store: descriptors and status words are read and written per
// frame.
inline USHORT le16_at(const UCHAR* bytes, ULONG offset) {
    if constexpr (std::endian::native == std::endian::little) {
        USHORT value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    } else {
        return static_cast<USHORT>(bytes[offset] | (bytes[offset + 1] << 8));
    }
}
inline ULONG le32_at(const UCHAR* bytes, ULONG offset) {
    if constexpr (std::endian::native == std::endian::little) {
        ULONG value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    } else {
        return ULONG{le16_at(bytes, offset)} | (ULONG{le16_at(bytes, offset + 2)} << 16);
    }
}
inline void put_le16(UCHAR* bytes, ULONG offset, ULONG value) {
    if constexpr (std::endian::native == std::endian::little) {
        const auto half = static_cast<USHORT>(value);
        std::memcpy(bytes + offset, &half, sizeof(half));
    } else {
        bytes[offset] = static_cast<UCHAR>(value);
        bytes[offset + 1] = static_cast<UCHAR>(value >> 8);
    }
}
inline void put_le32(UCHAR* bytes, ULONG offset, ULONG value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes + offset, &value, sizeof(value));
    } else {
        put_le16(bytes, offset, value);
        put_le16(bytes, offset + 2, value >> 16);
    }
}
inline void put_le64(UCHAR* bytes, ULONG offset, ULONG64 value) {
    put_le32(bytes, offset, static_cast<ULONG>(value));
    put_le32(bytes, offset + 4, static_cast<ULONG>(value >> 32));
}

// A hardware wait: sleeps below DISPATCH_LEVEL, stalls at it.
void chip_wait_us(ULONG us);

// Registers. A function without a PHY drops its writes to the MAC mode register (0x400).
void reg_write_register(AdapterContext* ctx, ULONG reg, ULONG value);
// reg_write_register, but the mailboxes (doorbells, consumer indices, interrupt mailboxes), which the data paths
// write per frame, are written here: always directly, then read back.
inline void reg_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    if (reg < REG_MAILBOX_FIRST || reg > REG_MAILBOX_LAST) {
        reg_write_register(ctx, reg, value);
        return;
    }
    ULONG readback = 0xffffffff;
    if (ctx->reg_base != nullptr) {
        volatile auto* address = reinterpret_cast<volatile ULONG*>(ctx->reg_base + reg);
        WRITE_REGISTER_ULONG(address, value);
        readback = READ_REGISTER_ULONG(address);
    }
    __atomic_store_n(&ctx->reg_readback, readback, __ATOMIC_RELAXED);  // processors write it at once: whole words
}
// The few writes of the control registers 0x508-0x51c that take no read-back.
void reg_write_no_readback(AdapterContext* ctx, ULONG reg, ULONG value);
ULONG reg_read(AdapterContext* ctx, ULONG reg);
ULONG reg_read_stable(AdapterContext* ctx, ULONG reg);
ULONG reg_read_indirect(AdapterContext* ctx, ULONG window_address);
void reg_write_indirect(AdapterContext* ctx, ULONG window_address, ULONG value);
ULONG nic_mem_read(AdapterContext* ctx, ULONG address);
void nic_mem_write(AdapterContext* ctx, ULONG address, ULONG value);

// Per-function status fields and the chip locks.
void function_state_get(AdapterContext* ctx, ULONG* state);
void function_state_set(AdapterContext* ctx, ULONG state);
void other_function_states_read(AdapterContext* ctx, ULONG* states);
void hw_lock_acquire_legacy(AdapterContext* ctx);
void function_state_restore(AdapterContext* ctx);
void hw_lock_global_acquire(AdapterContext* ctx);
void hw_lock_global_release(AdapterContext* ctx);
// The chip lock of this function; 0 when held (or nothing is needed), 0xC0000001 when the management lock was not
// granted. hw_lock_release gives back only what was granted.
NDIS_STATUS hw_lock_acquire(AdapterContext* ctx);
void hw_lock_release(AdapterContext* ctx);

// Management processor.
NDIS_STATUS mproc_lock_acquire(AdapterContext* ctx, ULONG lock, ULONG request_bit);
NDIS_STATUS mproc_lock_release(AdapterContext* ctx, ULONG lock, ULONG request_bit);
// buffer_length: the bytes available from the start of message (the record header and its data).
NDIS_STATUS mproc_send_event(AdapterContext* ctx, MprocEventMessage* message, ULONG buffer_length);
NDIS_STATUS mproc_notify_driver_state(AdapterContext* ctx, ULONG state);
void mproc_update_driver_state(AdapterContext* ctx);
ULONG mproc_mem_read(AdapterContext* ctx, void* destination, ULONG offset, ULONG length);
ULONG mproc_mem_write(AdapterContext* ctx, const void* source, ULONG offset, ULONG length);
void mproc_scan_records(AdapterContext* ctx);
void mproc_periodic_exchange(AdapterContext* ctx);
void mproc_exchange_slot(AdapterContext* ctx);
void mproc_scratch_clear(AdapterContext* ctx);
bool mgmt_fw_active(AdapterContext* ctx);

// Management-space words, routed through the register window where a Velka function other than 0 must use it.
ULONG mproc_read(AdapterContext* ctx, ULONG offset);
void mproc_write(AdapterContext* ctx, ULONG offset, ULONG value);
// The "HOST" segment's host behaviour word.
ULONG mproc_host_behaviour_word(AdapterContext* ctx);
