// pavo_shim: the core's callback slots on the OS side: completions, upward paths, buffers, memory, time, timers, locks.
#include "frame/pavo_shim.h"

#include <cstdarg>

#include "control/pavo_api.h"
#include "control/pavo_ioctl.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_tx.h"
#include "platform/event.h"
#include "platform/interlocked.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"

namespace {

// The opaque handle the core passes back to every slot is treated as the adapter itself.
pavo_adapter* pavo_shim_adapter(void* handle) { return static_cast<pavo_adapter*>(handle); }

// Both pointers are logged as 32-bit values only for the message; the status is always
// CORA_STATUS_INVAL.
cora_status pavo_shim_refuse_timer(void* handle, void* ptimer) {
    PAVO_LOG_E("Invalid parameter. <0x%x, 0x%x>\n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(handle)),
               static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(ptimer)));
    return CORA_STATUS_INVAL;
}

cora_status pavo_shim_refuse_lock() {
    PAVO_LOG_E("Invalid parameter\n");
    // The assertion fires every time this path is reached, so a null lock pointer from the core
    // stops a checked build.
    PAVO_ASSERT_TEXT(false, "FALSE");
    return CORA_STATUS_INVAL;
}

// Micro-AP events go to the soft AP or to Wi-Fi Direct by the type of the interface they name.
cora_status pavo_route_uap_event(pavo_adapter* ppavo, cora_event* pevent) {
    const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, pevent->bss_index);
    // An event whose bss_index names no interface is dropped with success, as is one for an
    // interface that is neither a micro AP nor Wi-Fi Direct.
    if (ppriv == nullptr) return CORA_STATUS_SUCCESS;
    if (ppriv->bss_type == PAVO_BSS_TYPE_UAP) return pavo_ap_event(ppavo, pevent);
    if (ppriv->bss_type == PAVO_BSS_TYPE_WFD) return pavo_wfd_event(ppavo, pevent);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// --- Slots 1 to 9 --------------------------------------------------------------------------------------------------

cora_status pavo_init_fw_complete_callback(void* handle, cora_status cstatus) {
    pavo_adapter* ppavo = pavo_shim_adapter(handle);
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // The hardware is marked ready only when the firmware started; on failure its status is left
    // unchanged.
    if (cstatus == CORA_STATUS_SUCCESS) pavo_set_hw_status(ppavo, PAVO_HW_STATUS_READY);
    // Taken, not read: the caller that started the firmware may answer a start-up that failed at once itself.
    const auto callback = reinterpret_cast<pavo_ioctl_completion>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&ppavo->init_complete_callback), nullptr));
    // The completion gets bss index 0 and no result buffer; only the status tells the caller
    // whether start-up worked.
    if (callback != nullptr) callback(ppavo, 0, cstatus, nullptr, 0, ppavo->init_complete_context);
    // The event is set on success and on failure alike, so a waiter wakes in both cases and must
    // check the hardware status itself.
    NdisSetEvent(&ppavo->fw_ready_event);
    return cstatus;
}

cora_status pavo_shutdown_fw_complete_callback(void* handle, cora_status /*cstatus*/) {
    pavo_adapter* ppavo = pavo_shim_adapter(handle);
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // The firmware's status is ignored: the adapter is marked shut down and the close waiter is
    // released regardless.
    pavo_set_hw_status(ppavo, PAVO_HW_STATUS_SHUT_DOWN);
    NdisSetEvent(&ppavo->close_event);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_send_packet_complete_callback(void* handle, cora_buffer* pcbuf, cora_status cstatus) {
    return pavo_tx_send_complete(pavo_shim_adapter(handle), pcbuf, cstatus);
}

// When the core can take frames again, the transmit dispatcher runs again to send what is waiting.
cora_status pavo_tx_resume_callback(void* handle) { return pavo_tx_dispatch(pavo_shim_adapter(handle)); }

namespace {

// Slot 11's work, inline for the receive completion (every frame given back passes it): a cached buffer goes back
// to its cache, any other to the pool.
inline cora_status pavo_release_cora_buffer(void* handle, cora_buffer* pcbuf) {
    if (handle == nullptr || pcbuf == nullptr) {
        PAVO_ASSERT_TEXT(handle != nullptr, "handle");
        PAVO_ASSERT_TEXT(pcbuf != nullptr, "pcbuf");
        return CORA_STATUS_INVAL;
    }
    // pavo_buffer_cache_keep returns true when the cache took the buffer; only then is the free
    // skipped.
    if (pavo_buffer_cache_keep(static_cast<pavo_adapter*>(handle), pcbuf)) return CORA_STATUS_SUCCESS;
    const cora_status cstatus = pavo_free_memory(pcbuf);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("%s: free buffer 0x%p failed!\n", "pavo_shim::pavo_free_cora_buffer", static_cast<void*>(pcbuf));
    }
    return cstatus;
}

}  // namespace

cora_status pavo_recv_complete(void* handle, cora_buffer* pcbuf, ULONG /*port*/, cora_status /*cstatus*/) {
    // The port and status are ignored, and the release's result is dropped, so the core always
    // sees success, including for a null buffer.
    if (pcbuf != nullptr) pavo_release_cora_buffer(handle, pcbuf);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_recv_packet(void* handle, cora_buffer* pcbuf) {
    // Returns CORA_STATUS_PENDING when the frame was queued, so the core must not reuse the buffer
    // until it comes back through the receive completion.
    return receive_packet(pavo_shim_adapter(handle), pcbuf);
}

cora_status pavo_recv_flush_callback(void* handle) { return flush_packets(pavo_shim_adapter(handle)); }

cora_status pavo_recv_event(void* handle, cora_event* pevent) {
    pavo_adapter* ppavo = pavo_shim_adapter(handle);
    if (ppavo == nullptr || pevent == nullptr) {
        PAVO_ASSERT(ppavo && pevent);
        return CORA_STATUS_INVAL;
    }
    const ULONG id = pevent->event_id;
    PAVO_LOG_I("event id 0x%x [%s] received in PAVO\n", id, pavo_cora_event_name(id));
    switch (id) {
        case CORA_EVENT_ID_FW_DISCONNECTED:
        case CORA_EVENT_ID_FW_MIC_ERR_UNI:
        case CORA_EVENT_ID_FW_MIC_ERR_MUL:
        case CORA_EVENT_ID_FW_IBSS_CONNECT:
        case CORA_EVENT_ID_FW_IBSS_DISCONNECT:
        case CORA_EVENT_ID_ASSOCIATION_START:
        case CORA_EVENT_ID_DRV_CONNECTED:
        case CORA_EVENT_ID_DRV_OBSS_SCAN_PARAM:
        case CORA_EVENT_ID_DRV_BEACON_MSG:
        case CORA_EVENT_ID_DRV_ASSOC_REQ_MSG:
        case CORA_EVENT_ID_DRV_ASSOC_RSP_MSG:
            return pavo_connect_event(ppavo, pevent);
        case CORA_EVENT_ID_FW_BCN_RSSI_LOW:
            PAVO_LOG_I("EVENT Beacon RSSI_LOW received in Pavo\n");
            return pavo_connect_event(ppavo, pevent);
        case CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE:
            PAVO_LOG_I("CORA_EVENT_ID_FW_WMM_CONFIG_CHANGE\n");
            return pavo_connect_event(ppavo, pevent);
        case CORA_EVENT_ID_FW_BG_SCAN:
            PAVO_LOG_E("SENDING CORA_EVENT_ID_DRV_NLO_STATE_CHANGED\n");
            // The event is rewritten in place, so the connect module sees only the driver's NLO
            // id, and so does the caller after this returns.
            pevent->event_id = CORA_EVENT_ID_DRV_NLO_STATE_CHANGED;
            return pavo_connect_event(ppavo, pevent);
        case CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN:
            PAVO_LOG_I("CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN recived in PAVO\n");
            return pavo_connect_event(ppavo, pevent);
        case CORA_EVENT_ID_UAP_FW_BSS_START:
        case CORA_EVENT_ID_UAP_FW_BSS_ACTIVE:
        case CORA_EVENT_ID_UAP_FW_BSS_IDLE:
        case CORA_EVENT_ID_UAP_FW_STA_ASSOC_REQ:
        case CORA_EVENT_ID_UAP_FW_STA_ASSOC_RESP:
        case CORA_EVENT_ID_UAP_FW_BEACON:
        case CORA_EVENT_ID_UAP_FW_STA_CONNECT:
        case CORA_EVENT_ID_UAP_FW_STA_DISCONNECT:
            // Micro-AP events go to the soft AP or to Wi-Fi Direct depending on which kind of
            // interface owns the event's bss index.
            return pavo_route_uap_event(ppavo, pevent);
        case CORA_EVENT_ID_WFD_TX_SENT:
            PAVO_LOG_I("CORA_EVENT_ID_WFD_TX_SENT\n");
            return pavo_wfd_event(ppavo, pevent);
        case CORA_EVENT_ID_WFD_RX_RECEIVED:
            PAVO_LOG_I("CORA_EVENT_ID_WFD_RX_RECEIVED\n");
            return pavo_wfd_event(ppavo, pevent);
        case CORA_EVENT_ID_DRV_DEVICE_DETECTED_STOP_DISCOVERY:
            PAVO_LOG_I("CORA_EVENT_ID_DRV_DEVICE_DETECTED_STOP_DISCOVERY\n");
            return pavo_wfd_event(ppavo, pevent);
        case CORA_EVENT_ID_DRV_HS_ACTIVATED:
        case CORA_EVENT_ID_DRV_HS_DEACTIVATED:
            return pavo_power::event(ppavo, pevent);
        case CORA_EVENT_HOST_WAKEUP_REASON:
            PAVO_LOG_I("CORA_EVENT_HOST_WAKEUP_REASON\n");
            return pavo_power::event(ppavo, pevent);
        case CORA_EVENT_HOST_WAKEUP_PACKET:
            PAVO_LOG_I("CORA_EVENT_HOST_WAKEUP_PACKET\n");
            return pavo_power::event(ppavo, pevent);
        case CORA_EVENT_ID_DRV_DBG_DUMP:
            PAVO_LOG_I("CORA_EVENT_ID_DRV_DBG_DUMP recived in PAVO\n");
            return pavo_ndis_driver_event(ppavo, pevent);
        case CORA_EVENT_ID_DRV_NLO_STATE_CHANGED:
            // An NLO change arriving from the core directly is only logged; the connect module
            // receives it only through the background-scan rewrite above.
            PAVO_LOG_E("RECEIVED CORA_EVENT_ID_DRV_NLO_STATE_CHANGED\n");
            return CORA_STATUS_SUCCESS;
        // These events are accepted and dropped with success, so they are not logged as unhandled.
        case CORA_EVENT_ID_FW_ADHOC_LINK_SENSED:
        case CORA_EVENT_ID_FW_ADHOC_LINK_LOST:
        case CORA_EVENT_ID_FW_BCN_RSSI_HIGH:
        case CORA_EVENT_ID_FW_BCN_SNR_LOW:
        case CORA_EVENT_ID_FW_BCN_SNR_HIGH:
        case CORA_EVENT_ID_FW_MAX_FAIL:
        case CORA_EVENT_ID_FW_HS_WAKEUP:
        case CORA_EVENT_ID_FW_BW_CHANGED:
        case CORA_EVENT_ID_DRV_SCAN_REPORT:
            return CORA_STATUS_SUCCESS;
        default:
            PAVO_LOG_W("CORA_EVENT_ID %d [%s] received but not handled.  Returning cstatus= %s\n",
                       static_cast<int>(id), pavo_cora_event_name(id), pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
            // Any other id is logged and refused with CORA_STATUS_NOSUPPORT.
            return CORA_STATUS_NOSUPPORT;
    }
}

cora_status pavo_ioctl_complete_callback(void* handle, cora_ioctl_req* prequest, cora_status cstatus) {
    return pavo_ioctl_complete(pavo_shim_adapter(handle), prequest, cstatus);
}

// --- Slots 10 and 11 -----------------------------------------------------------------------------------------------

// Runs at up to DISPATCH. The receive path's sizes come from the adapter's cache while it holds one.
cora_status pavo_shim::pavo_alloc_cora_buffer(void* handle, ULONG data_size, cora_buffer** ppcbuf) {
    if (ppcbuf == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppcbuf");
        return CORA_STATUS_INVAL;
    }
    *ppcbuf = nullptr;
    // data_size is passed by address, so whatever value it holds after this call is the size the
    // fallback allocation below uses.
    cora_buffer* pcbuf = pavo_buffer_cache_take(static_cast<pavo_adapter*>(handle), &data_size);
    if (pcbuf == nullptr) {
        ULONG total = 0;
        // Header and payload come as one block: for data_size 1500 the allocation is
        // sizeof(cora_buffer) + 1500, and a failed sum is reported as CORA_STATUS_RESOURCE just
        // like a failed allocation.
        const ULONG parts[] = {static_cast<ULONG>(sizeof(cora_buffer)), data_size};
        if (pavo_ulong_sum_list(&total, 2, parts) != CORA_STATUS_SUCCESS ||
            pavo_alloc_memory(total, &pcbuf, FALSE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("%s: allocate  buffer %d failed!\n", "pavo_shim::pavo_alloc_cora_buffer",
                       static_cast<int>(data_size));
            return CORA_STATUS_RESOURCE;
        }
    }
    // The core sets the rest; only these are promised cleared.
    pcbuf->flags = 0;
    pcbuf->bss_index = 0;
    pcbuf->reserved = 0;
    // For cached and new buffers alike, the payload starts right after the header, one cora_buffer
    // past its start.
    pcbuf->data = reinterpret_cast<UCHAR*>(pcbuf + 1);
    *ppcbuf = pcbuf;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shim::pavo_free_cora_buffer(void* handle, cora_buffer* pcbuf) {
    return pavo_release_cora_buffer(handle, pcbuf);
}

// --- Slots 16 to 22 ------------------------------------------------------------------------------------------------

cora_status pavo_malloc(void* /*handle*/, ULONG size, ULONG /*flags*/, void** ppbuf) {
    // A zero size is refused before allocating, with the same status as a null out pointer.
    if (size == 0 || ppbuf == nullptr) {
        PAVO_LOG_E("pavo_malloc called with invalid parameters [size= %d ppbuf= 0x%08lX].\n", static_cast<int>(size),
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(ppbuf)));
        return CORA_STATUS_INVAL;
    }
    return pavo_alloc_memory(size, ppbuf, FALSE, PAVO_MEM_DEFAULT_ALIGNMENT);
}

cora_status pavo_shim_realloc(void* /*handle*/, ULONG size, ULONG /*flags*/, void** ppbuf) {
    // The core's flags are ignored; the reallocation always passes TRUE.
    return pavo_realloc_memory(size, ppbuf, TRUE);
}

cora_status pavo_shim_mfree(void* /*handle*/, void* pbuf) {
    if (pbuf == nullptr) {
        // The logged pointer is the constant 0, because the pointer is known to be null here.
        PAVO_LOG_E("Fail due to invalid pointer [= 0x%08lX]\n", 0UL);
        return CORA_STATUS_INVAL;
    }
    return pavo_free_memory(pbuf);
}

void* pavo_shim_memset(void* /*handle*/, void* pdest, int value, ULONG count) {
    // These follow the C library shape, returning the destination on success but nullptr where the
    // checked pavo_ helper fails.
    return pavo_memset(pdest, static_cast<UCHAR>(value), count) == CORA_STATUS_SUCCESS ? pdest : nullptr;
}

void* pavo_shim_memcpy(void* /*handle*/, void* pdest, const void* psrc, ULONG count) {
    return pavo_memcpy(pdest, psrc, count) == CORA_STATUS_SUCCESS ? pdest : nullptr;
}

void* pavo_shim_memmove(void* /*handle*/, void* pdest, const void* psrc, ULONG count) {
    return pavo_memmove(pdest, psrc, count) == CORA_STATUS_SUCCESS ? pdest : nullptr;
}

LONG pavo_shim_memcmp(void* /*handle*/, const void* pmem1, const void* pmem2, ULONG count) {
    LONG result = -1;
    // A failed compare returns -1, which a caller cannot tell apart from "first block is smaller".
    return pavo_memcmp(pmem1, pmem2, count, &result) == CORA_STATUS_SUCCESS ? result : -1;
}

// --- Slots 23 to 31 ------------------------------------------------------------------------------------------------

cora_status pavo_shim_get_system_time(void* /*handle*/, ULONG* psec, ULONG* pusec) {
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    // KeQuerySystemTime counts in 100-ns units, so dividing by 10,000,000 gives seconds (only the
    // low 32 bits are kept) and dividing by 10 gives microseconds.
    const ULONG64 time = static_cast<ULONG64>(now.QuadPart);
    const ULONG seconds = static_cast<ULONG>(time / 10000000ULL);
    // Subtracting whole seconds leaves the sub-second part, and wraparound in 32 bits cancels out:
    // 123,456,789 units gives 12 s and 12,345,678 − 12,000,000 = 345,678 µs.
    const ULONG micros = static_cast<ULONG>(time / 10ULL) - seconds * 1000000UL;
    if (psec != nullptr) *psec = seconds;
    if (pusec != nullptr) *pusec = micros;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shim_init_timer(void* handle, void** pptimer, void (*callback)(void* context), void* context) {
    pavo_adapter* ppavo = pavo_shim_adapter(handle);
    // The adapter, the out pointer and the callback are required; the callback's context may be
    // null.
    if (ppavo == nullptr || pptimer == nullptr || callback == nullptr) {
        PAVO_LOG_E("Invalid parameter. <0x%x, 0x%x, 0x%x>\n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(handle)),
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(pptimer)),
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(callback)));
        return CORA_STATUS_INVAL;
    }
    pavo_timer* ptm = nullptr;
    // The timer is created against the adapter's NDIS handle; *pptimer is written only when that
    // succeeds.
    const cora_status cstatus = pavo_timer_create(ppavo->ndis_adapter_handle, &ptm, callback, context);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to create timer object <0x%x>\n", static_cast<unsigned>(cstatus));
        return cstatus;
    }
    *pptimer = ptm;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shim_free_timer(void* handle, void* ptimer) {
    if (handle == nullptr || ptimer == nullptr) return pavo_shim_refuse_timer(handle, ptimer);
    const cora_status cstatus = pavo_timer_destroy(static_cast<pavo_timer*>(ptimer));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to destroy timer object <0x%x>, error = %s\n",
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(ptimer)), pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_shim_start_timer(void* handle, void* ptimer, UCHAR periodic, ULONG ms) {
    if (handle == nullptr || ptimer == nullptr) return pavo_shim_refuse_timer(handle, ptimer);
    // A periodic timer repeats with the same interval as its first expiry; a period of 0 makes it
    // fire once.
    const cora_status cstatus = pavo_timer_start(static_cast<pavo_timer*>(ptimer), ms, periodic != 0 ? ms : 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to start timer <0x%x>, error = %s\n",
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(ptimer)), pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_shim_stop_timer(void* handle, void* ptimer) {
    if (handle == nullptr || ptimer == nullptr) return pavo_shim_refuse_timer(handle, ptimer);
    const cora_status cstatus = pavo_timer_stop(static_cast<pavo_timer*>(ptimer));
    // CORA_STATUS_INVALID_STATE is not logged but is still returned, so the core sees that the
    // stop did nothing.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_INVALID_STATE) {
        PAVO_LOG_E("Failed to stop timer <0x%x>, error = %s\n",
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(ptimer)), pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_shim_init_lock(void* /*handle*/, void** pplock) {
    if (pplock == nullptr) return pavo_shim_refuse_lock();
    pavo_lock* plock = nullptr;
    // The lock's storage comes from the driver heap; the core owns the returned pointer until it
    // calls the free slot.
    if (pavo_alloc_memory(sizeof(pavo_lock), &plock, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        return CORA_STATUS_RESOURCE;
    }
    KeInitializeSpinLock(&plock->lock);
    *pplock = plock;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shim_free_lock(void* /*handle*/, void* plock) {
    if (plock == nullptr) return pavo_shim_refuse_lock();
    // The lock is torn down through pavo_free_lock before its memory is released.
    pavo_free_lock(static_cast<pavo_lock*>(plock));
    return pavo_free_memory(plock);
}

cora_status pavo_shim_spin_lock(void* /*handle*/, void* plock) {
    if (plock == nullptr) return pavo_shim_refuse_lock();
    pavo_spin_lock(static_cast<pavo_lock*>(plock));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shim_spin_unlock(void* /*handle*/, void* plock) {
    if (plock == nullptr) return pavo_shim_refuse_lock();
    pavo_spin_unlock(static_cast<pavo_lock*>(plock));
    return CORA_STATUS_SUCCESS;
}

// --- Slots 32 to 35 ------------------------------------------------------------------------------------------------

// The core's own lines, without the OS layer's prefix. A hex dump (level bit 31) arrives as (label, data, length):
// only its label is written, never as a format and never the bytes, which may hold keys.
void pavo_shim_print(void* /*handle*/, ULONG level, const char* format, ...) {
    // Nothing from the core is printed unless the PAVO_DBG_CORA bit is set in the debug mask.
    if ((pavo_debug_mask & PAVO_DBG_CORA) == 0) return;
    const bool hex_dump = (level & CORA_PRINT_HEXDUMP) != 0;
    // With CORA_PRINT_HEXDUMP set in the debug mask, hex dumps are suppressed entirely rather than
    // enabled.
    if (hex_dump && (pavo_debug_mask & CORA_PRINT_HEXDUMP) != 0) return;
    // Other lines print only when their level shares a bit with the mask and tracing is enabled.
    if ((level & pavo_debug_mask) == 0 || format == nullptr || pavo_tracing_enabled == 0) return;
    if (hex_dump) {
        // The label is passed as an argument to "%s", so any '%' in it is never read as a
        // conversion.
        pavo_log("%s\n", format);
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    // Ordinary lines are formatted with the core's own arguments by the trace writer.
    pavo_trace_write(format, arguments);
    va_end(arguments);
}

void pavo_shim_assert(void* /*handle*/, ULONG condition) { PAVO_ASSERT_TEXT(condition != 0, "cond"); }

cora_status pavo_shim_main_process_kick(void* handle) { return pavo_kick_main_process(pavo_shim_adapter(handle)); }

cora_status pavo_shim_ulong_add(ULONG* psum, ULONG count, ...) {
    // With a null output, the null pointers are forwarded so pavo_ulong_sum_list reports its own
    // status; the variadic words are never read.
    if (psum == nullptr) return pavo_ulong_sum_list(nullptr, count, nullptr);
    // More than PAVO_SHIM_ULONG_ADD_MAX operands yields a sum of 0 and failure, without reading
    // any argument.
    if (count > PAVO_SHIM_ULONG_ADD_MAX) {
        *psum = 0;
        return CORA_STATUS_FAILURE;
    }
    ULONG values[PAVO_SHIM_ULONG_ADD_MAX] = {};
    va_list arguments;
    va_start(arguments, count);
    // Each operand is read as a ULONG, so callers must pass ULONG-sized values; the sum itself is
    // done by pavo_ulong_sum_list.
    for (ULONG i = 0; i < count; ++i) values[i] = va_arg(arguments, ULONG);
    va_end(arguments);
    return pavo_ulong_sum_list(psum, count, values);
}
