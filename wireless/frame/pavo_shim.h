// The OS services and upcalls the core reaches through its callback slots (all but the USB transport's).
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"
#include "platform/types.h"

struct pavo_adapter;

// The callback table the bring-up registers with the core.
const cora_callbacks* pavo_cora_callbacks();

// Slots 1 to 9: completions and upward paths.
cora_status pavo_init_fw_complete_callback(void* handle, cora_status cstatus);
cora_status pavo_shutdown_fw_complete_callback(void* handle, cora_status cstatus);
cora_status pavo_send_packet_complete_callback(void* handle, cora_buffer* pcbuf, cora_status cstatus);
cora_status pavo_tx_resume_callback(void* handle);
cora_status pavo_recv_complete(void* handle, cora_buffer* pcbuf, ULONG port, cora_status cstatus);
cora_status pavo_recv_packet(void* handle, cora_buffer* pcbuf);
cora_status pavo_recv_flush_callback(void* handle);
cora_status pavo_recv_event(void* handle, cora_event* pevent);
cora_status pavo_ioctl_complete_callback(void* handle, cora_ioctl_req* prequest, cora_status cstatus);

// Slots 10 and 11: one allocation holds the buffer descriptor and, behind it, the data area.
namespace pavo_shim {
cora_status pavo_alloc_cora_buffer(void* handle, ULONG data_size, cora_buffer** ppcbuf);
cora_status pavo_free_cora_buffer(void* handle, cora_buffer* pcbuf);
}  // namespace pavo_shim

// Slots 16 to 35.
cora_status pavo_malloc(void* handle, ULONG size, ULONG flags, void** ppbuf);
cora_status pavo_shim_realloc(void* handle, ULONG size, ULONG flags, void** ppbuf);
cora_status pavo_shim_mfree(void* handle, void* pbuf);
void* pavo_shim_memset(void* handle, void* pdest, int value, ULONG count);
void* pavo_shim_memcpy(void* handle, void* pdest, const void* psrc, ULONG count);
void* pavo_shim_memmove(void* handle, void* pdest, const void* psrc, ULONG count);
LONG pavo_shim_memcmp(void* handle, const void* pmem1, const void* pmem2, ULONG count);
cora_status pavo_shim_get_system_time(void* handle, ULONG* psec, ULONG* pusec);
cora_status pavo_shim_init_timer(void* handle, void** pptimer, void (*callback)(void* context), void* context);
cora_status pavo_shim_free_timer(void* handle, void* ptimer);
cora_status pavo_shim_start_timer(void* handle, void* ptimer, UCHAR periodic, ULONG ms);
cora_status pavo_shim_stop_timer(void* handle, void* ptimer);
cora_status pavo_shim_init_lock(void* handle, void** pplock);
cora_status pavo_shim_free_lock(void* handle, void* plock);
cora_status pavo_shim_spin_lock(void* handle, void* plock);
cora_status pavo_shim_spin_unlock(void* handle, void* plock);
void pavo_shim_print(void* handle, ULONG level, const char* format, ...);
void pavo_shim_assert(void* handle, ULONG condition);
cora_status pavo_shim_main_process_kick(void* handle);
cora_status pavo_shim_ulong_add(ULONG* psum, ULONG count, ...);

// The most values slot 35 adds in one call.
constexpr ULONG PAVO_SHIM_ULONG_ADD_MAX = 32;
