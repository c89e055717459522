// Adapter initialise, halt and tracked resources: every acquisition is recorded and given back newest first.
#include "common/adapter.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/device_power.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/nic_memory.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "common/event_log.h"
#include "common/tracked_memory.h"
#include "miniport/crash_dump.h"
#include "miniport/interrupts.h"
#include "miniport/ipsec.h"
#include "miniport/link_timers.h"
#include "miniport/link_work.h"
#include "miniport/loopback.h"
#include "miniport/offload.h"
#include "miniport/oid.h"
#include "miniport/oid_set.h"
#include "miniport/power.h"
#include "miniport/reset.h"
#include "miniport/send.h"
#include "miniport/vm_queues.h"
#include "platform/interlocked.h"
#include "platform/lookaside.h"
#include "platform/mmio.h"
#include "platform/ndis_timer.h"
#include "platform/pci.h"
#include "platform/pool.h"
#include "platform/time.h"

namespace {

constexpr ULONG kContextTag = make_tag("SRVX");
constexpr ULONG kRecordPageTag = make_tag("srvx");
constexpr ULONG kLargeCoalescingPool = 0xA0000;  // 640 KB, with memory above 512 MB
constexpr ULONG kCoalescingPoolStep = 0x10000;   // 64 KB
constexpr ULONG kDefaultCoalescingAlignment = 256;
constexpr ULONG kMgmtTxFilterBufferSize = 0x10000;
constexpr ULONG kMultiVectorSendRings = 4;
constexpr ULONG kReceivesReturnedWaitMs = 3000;
constexpr ULONG kDrainSleepUs = 40;
constexpr ULONG kDrainRetries = 8;
constexpr ULONG kSerdesLinkPollMs = 500;
constexpr ULONG kPhyPowerDown = 0x800;

// Registers and NIC memory named here.

// The timers in their order of creation; the IPsec retry timer exists only from NDIS 6.1 on.
struct TimerEntry {
    AdapterTimer id;
    NDIS_TIMER_FUNCTION function;
    bool needs_ndis_61;
};
constexpr TimerEntry kTimers[TIMER_COUNT] = {
    {TIMER_LINK_INDICATION, link_indication_timer, false},
    {TIMER_WATCHDOG, watchdog_timer, false},
    {TIMER_RESET_RECOVERY, reset_recovery_timer, false},
    {TIMER_DEFERRED_WORK, deferred_work_callback, false},
    {TIMER_POWER_TRANSITION, power_transition_timer, false},
    {TIMER_IPSEC_RETRY, ipsec_retry_timer, true},
    {TIMER_VECTOR_WATCHDOG, vector_watchdog_timer, false},
    {TIMER_REGISTER_RESTORE, register_restore_timer, false},
    {TIMER_LINK_POLL, link_poll_timer, false},
    {TIMER_EEE, eee_timer, false},
};

void log_event(AdapterContext* ctx, ULONG id) { NdisWriteErrorLogEntry(ctx->adapter_handle, id, 0); }
void log_event(AdapterContext* ctx, ULONG id, ULONG value) {
    NdisWriteErrorLogEntry(ctx->adapter_handle, id, 1, value);
}

void stall(ULONG rounds, ULONG microseconds) {
    for (ULONG i = 0; i < rounds; ++i) NdisStallExecution(microseconds);
}

// The coalescing-pool alignment keyword: 0 or a value that is not a power of two would divide by zero or misalign
// every buffer, so it falls back to the default.
ULONG coalescing_alignment(ULONG keyword) {
    if (keyword == 0 || (keyword & (keyword - 1)) != 0) return kDefaultCoalescingAlignment;
    return keyword;
}

bool is_clear_reg64_board(const AdapterContext* ctx) {
    return ctx->pci_device_id == sarv_ids::kBoardClearReg64Device &&
           ctx->pci_subsystem_vendor_id == sarv_ids::kVendorId &&
           ctx->pci_subsystem_id == sarv_ids::kBoardClearReg64Subsystem;
}

bool phy_supported(ULONG phy_id) {
    for (std::uint32_t supported : sarv_ids::kSupportedPhyIds) {
        if ((phy_id & ~0xFu) == (supported & ~0xFu)) return true;
    }
    return false;
}

// How many send rings the adapter uses.
void choose_send_rings(AdapterContext* ctx) {
    ctx->send_ring_count = 1;
    if (!chip_is_multi_function(ctx) || !ctx->multi_vector || !keyword_enabled(ctx->kw_TSS)) return;
    if (chip_family(ctx) == FAMILY_VELKA && ctx->pci_subsystem_vendor_id == sarv_ids::kVendorId &&
        ctx->pci_subsystem_id == sarv_ids::kBoardSingleSendRingSubsystem && ctx->kw_NumRssQueues > 1 &&
        ctx->kw_NumRssQueues != KEYWORD_NOT_SET) {
        return;
    }
    ULONG rings = ctx->vmq_active ? driver_globals.processor_info.RssNumProcs : kMultiVectorSendRings;
    if (rings > MAX_SEND_RINGS) rings = MAX_SEND_RINGS;
    if (rings == 0) rings = 1;
    ctx->send_ring_count = rings;
    ctx->multiple_send_rings = 1;
}

// One coalescing pool per send ring, from 640 KB (or 64 KB) down in 64 KB steps.
NDIS_STATUS allocate_coalescing_pools(AdapterContext* ctx, bool large) {
    const ULONG alignment = coalescing_alignment(ctx->kw_CoalescedLsoBufferAlignment);
    for (ULONG ring = 0; ring < ctx->send_ring_count; ++ring) {
        ULONG size = large ? kLargeCoalescingPool : kCoalescingPoolStep;
        PVOID pool = nullptr;
        NDIS_PHYSICAL_ADDRESS physical{};
        while (alloc_tracked_shared_memory(ctx, size, &pool, &physical, TRUE) != 0) {
            if (size < 2 * kCoalescingPoolStep) {
                log_event(ctx, EVENT_NO_COALESCING_MEMORY, static_cast<ULONG>(NDIS_STATUS_RESOURCES));
                return NDIS_STATUS_RESOURCES;
            }
            size -= kCoalescingPoolStep;
        }
        const ULONG misalignment = static_cast<ULONG>(static_cast<ULONGLONG>(physical.QuadPart) % alignment);
        const ULONG offset = misalignment == 0 ? 0 : alignment - misalignment;
        CoalescingWindow& window = ctx->send_queues[ring].coalesce;
        window.virtual_start = static_cast<UCHAR*>(pool) + offset;
        window.physical_start.QuadPart = physical.QuadPart + offset;
        window.alignment = alignment;
        window.usable_length = offset < size ? (size - offset) / alignment * alignment : 0;
        window.alloc_index = 0;
        window.release_index = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

PVOID map_window(ULONG base, ULONG offset, ULONG length) {
    PHYSICAL_ADDRESS address{};
    address.QuadPart = static_cast<LONGLONG>(base) + offset;
    return MmMapIoSpace(address, length, MmCached);
}

// Host windows of the management records. The records come from the management firmware, so a window is
// mapped only when the record gives a base and the window is non-empty and inside the 16-bit area space.
void map_mgmt_windows(AdapterContext* ctx) {
    constexpr ULONG kBase = 0x10, kLengthA = 0x16, kLengthB = 0x1A, kHostOffsetA = 0x1C, kHostOffsetB = 0x1E;
    constexpr ULONG kStateOffset = 0x20, kControlOffset = 0x22, kAreaSpace = 0x10000;
    auto window_ok = [](ULONG offset, ULONG length) { return length != 0 && offset + length <= kAreaSpace; };
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        if (!ctx->mgmt_record_valid[n]) continue;
        const UCHAR* record = ctx->mgmt_record[n];
        const ULONG base = le32_at(record, kBase);
        if (base == 0) continue;
        const ULONG length_a = le16_at(record, kLengthA);
        const ULONG offset_a = le16_at(record, kHostOffsetA);
        const ULONG length_b = le16_at(record, kLengthB);
        const ULONG offset_b = le16_at(record, kHostOffsetB);
        if ((n == 1 || n == 2) && window_ok(offset_a, length_a)) {
            ctx->mgmt_area_a[n] = map_window(base, offset_a, length_a);
            if (ctx->mgmt_area_a[n] != nullptr) ctx->mgmt_area_a_length[n] = length_a;
        }
        if (window_ok(offset_b, length_b)) {
            ctx->mgmt_area_b[n] = map_window(base, offset_b, length_b);
            if (ctx->mgmt_area_b[n] != nullptr) ctx->mgmt_area_b_length[n] = length_b;
        }
        if (n == 2) {
            const ULONG state = le16_at(record, kStateOffset);
            const ULONG control = le16_at(record, kControlOffset);
            if (window_ok(state, 1)) ctx->mgmt_state_byte = static_cast<UCHAR*>(map_window(base, state, 1));
            if (window_ok(control, 8)) ctx->mgmt_control = static_cast<ULONG*>(map_window(base, control, 8));
        }
    }
}

void unmap_mgmt_windows(AdapterContext* ctx) {
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        if (ctx->mgmt_area_a[n] != nullptr) MmUnmapIoSpace(ctx->mgmt_area_a[n], ctx->mgmt_area_a_length[n]);
        if (ctx->mgmt_area_b[n] != nullptr) MmUnmapIoSpace(ctx->mgmt_area_b[n], ctx->mgmt_area_b_length[n]);
        ctx->mgmt_area_a[n] = nullptr;
        ctx->mgmt_area_b[n] = nullptr;
    }
    if (ctx->mgmt_state_byte != nullptr) MmUnmapIoSpace(ctx->mgmt_state_byte, 1);
    if (ctx->mgmt_control != nullptr) MmUnmapIoSpace(ctx->mgmt_control, 8);
    ctx->mgmt_state_byte = nullptr;
    ctx->mgmt_control = nullptr;
}

}  // namespace

// The PHY snapshot for the management firmware (eight 16-bit values, the first in the high half).
void send_phy_snapshot(AdapterContext* ctx) {
    const ULONG registers[8] = {0, 1, 4, 5, 6, 9, 10, 0x19};
    ULONG values[8] = {};
    const ULONG readable = family_c(ctx) ? 5 : 8;
    // A register that could not be read goes to the firmware as 0 (the snapshot has no other way to say so).
    for (ULONG i = 0; i < readable; ++i) {
        if (phy_read(ctx, registers[i], &values[i]) != PHY_ACCESS_OK) values[i] = 0;
    }
    for (ULONG i = 0; i < 4; ++i) {
        nic_mem_write(ctx, NIC_MANAGEMENT_DATA + 4 * i,
                      ((values[2 * i] & 0xFFFF) << 16) | (values[2 * i + 1] & 0xFFFF));
    }
    nic_mem_write(ctx, NIC_MANAGEMENT_LENGTH, 0x10);
    nic_mem_write(ctx, NIC_MANAGEMENT_COMMAND, 0x0C);
    reg_write(ctx, REG_MANAGEMENT_EVENT, reg_read(ctx, REG_MANAGEMENT_EVENT) | MANAGEMENT_EVENT_PAUSE);
}

void release_record(AdapterContext* ctx, ResourceRecord* record) {
    switch (record->type) {
        case RESOURCE_POOL: {
            // A record page's own record lives inside the page: mark it released before the page goes.
            PVOID address = record->u.pool.address;
            const ULONG length = record->u.pool.length;
            record->type = RESOURCE_NONE;
            NdisFreeMemory(address, length, 0);
            return;
        }
        case RESOURCE_SHARED_MEMORY:
            NdisMFreeSharedMemory(ctx->adapter_handle, record->u.shared.length, record->u.shared.cached,
                                  record->u.shared.virtual_address, record->u.shared.physical_address);
            break;
        case RESOURCE_IO_PORT:
            NdisMDeregisterIoPortRange(record->u.io_port.adapter, record->u.io_port.first_port,
                                       record->u.io_port.port_count, record->u.io_port.port_offset);
            break;
        case RESOURCE_MAPPED_IO:
            NdisMUnmapIoSpace(record->u.mapped_io.adapter, record->u.mapped_io.virtual_address,
                              record->u.mapped_io.length);
            if (record->u.mapped_io.virtual_address == const_cast<UCHAR*>(ctx->reg_base)) ctx->reg_base = nullptr;
            if (record->u.mapped_io.virtual_address == const_cast<UCHAR*>(ctx->mproc_base)) ctx->mproc_base = nullptr;
            break;
        case RESOURCE_INTERRUPT:
            NdisMDeregisterInterruptEx(record->u.interrupt.handle);
            ctx->interrupt_handle = nullptr;
            break;
        case RESOURCE_NBL_POOL:
            NdisFreeNetBufferListPool(record->u.nbl_pool.pool);
            break;
        case RESOURCE_SG_DMA:
            if (record->u.sg_dma.registered) NdisMDeregisterScatterGatherDma(record->u.sg_dma.dma_handle);
            ctx->dma_handle = nullptr;
            break;
        case RESOURCE_LOOKASIDE:
            ExDeleteNPagedLookasideList(static_cast<NPAGED_LOOKASIDE_LIST*>(record->u.lookaside.list));
            break;
        case RESOURCE_CONTIGUOUS:
            MmFreeContiguousMemorySpecifyCache(record->u.shared.virtual_address, record->u.shared.length,
                                               record->u.shared.cached ? MmCached : MmNonCached);
            break;
        case RESOURCE_QUEUE_SHARED_MEMORY:
            if (driver_globals.fn_NdisFreeSharedMemory != nullptr) {
                driver_globals.fn_NdisFreeSharedMemory(ctx->adapter_handle, record->u.queue_shared.allocation);
            }
            break;
        default:
            break;  // type 0: taken but never filled, or already released
    }
    record->type = RESOURCE_NONE;
}

// ---- Record queues ----

void record_queue_init(RecordQueue* queue, ULONG capacity) {
    queue->head = 0;
    queue->tail = 0;
    queue->count = 0;
    queue->capacity = capacity <= RECORD_QUEUE_CAPACITY ? capacity : RECORD_QUEUE_CAPACITY;
}

bool queue_push(RecordQueue* queue, PVOID entry) {
    const ULONG next = (queue->head + 1) % queue->capacity;
    if (next == queue->tail) return false;
    queue->slots[queue->head] = entry;
    queue->head = next;
    ++queue->count;
    return true;
}

PVOID queue_pop_newest(RecordQueue* queue) {
    if (queue->count == 0) return nullptr;
    queue->head = (queue->head + queue->capacity - 1) % queue->capacity;
    --queue->count;
    return queue->slots[queue->head];
}

PVOID queue_get_nth(const RecordQueue* queue, ULONG n) {
    if (n >= queue->count) return nullptr;
    return queue->slots[(queue->head + queue->capacity - 1 - n) % queue->capacity];
}

bool fifo_push(RecordQueue* queue, PVOID entry) {
    const ULONG next = (queue->tail + queue->capacity - 1) % queue->capacity;
    if (next == queue->head) return false;
    queue->slots[next] = entry;
    queue->tail = next;
    ++queue->count;
    return true;
}

PVOID fifo_pop(RecordQueue* queue) {
    if (queue->head == queue->tail) return nullptr;
    queue->head = (queue->head + queue->capacity - 1) % queue->capacity;
    --queue->count;
    return queue->slots[queue->head];
}

ResourceRecord* record_take(RecordQueue* free_records, RecordQueue* owned) {
    // A record the owning list cannot hold would never be released: refuse instead of handing it out untracked.
    const bool need_page = free_records->count == 0;
    const ULONG room = owned->capacity - 1 - owned->count;
    if (room < (need_page ? 2u : 1u)) return nullptr;
    if (need_page) {
        PVOID page = nullptr;
        if (NdisAllocateMemoryWithTag(&page, RECORD_PAGE_SIZE, kRecordPageTag) != NDIS_STATUS_SUCCESS ||
            page == nullptr) {
            return nullptr;
        }
        NdisZeroMemory(page, RECORD_PAGE_SIZE);
        auto* slots = static_cast<ResourceRecord*>(page);
        for (ULONG i = 0; i < RECORDS_PER_PAGE; ++i) fifo_push(free_records, &slots[i]);
        auto* own = static_cast<ResourceRecord*>(fifo_pop(free_records));
        own->type = RESOURCE_POOL;
        own->u.pool.length = RECORD_PAGE_SIZE;
        own->u.pool.address = page;
        queue_push(owned, own);
    }
    auto* record = static_cast<ResourceRecord*>(fifo_pop(free_records));
    if (record == nullptr) return nullptr;
    queue_push(owned, record);
    return record;
}

ResourceRecord* record_alloc(AdapterContext* ctx) { return record_take(&ctx->free_records, &ctx->resource_stack); }

void resource_record_free(AdapterContext* ctx, PVOID record) {
    (void)ctx;
    NdisFreeMemory(record, sizeof(DeferredWorkRecord), 0);
}

namespace {

// Runs at PASSIVE level. The bus and device number the adapter information reports; both stay 0 when the PnP
// manager does not answer.
void read_bus_location(AdapterContext* ctx) {
    DEVICE_OBJECT* pdo = nullptr;
    NdisMGetDeviceProperty(ctx->adapter_handle, &pdo, nullptr, nullptr, nullptr, nullptr);
    if (pdo == nullptr) return;
    ULONG value = 0;
    ULONG length = 0;
    if (IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof(value), &value, &length) == STATUS_SUCCESS) {
        ctx->pci_bus_number = value;
    }
    if (IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof(value), &value, &length) == STATUS_SUCCESS) {
        ctx->pci_device_number = value >> 16;
    }
}

}  // namespace


// ---- Initialise ----

NDIS_STATUS miniport_initialize(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context,
                                NDIS_MINIPORT_INIT_PARAMETERS* init_parameters) {
    // The context.
    auto* ctx = static_cast<AdapterContext*>(
        NdisAllocateMemoryWithTagPriority(driver_globals.driver_handle != nullptr ? driver_globals.driver_handle
                                                                                  : adapter_handle,
                                          sizeof(AdapterContext), kContextTag, HighPoolPriority));
    if (ctx == nullptr) {
        NdisWriteErrorLogEntry(adapter_handle, EVENT_DEVICE_BLOCK_NO_MEMORY, 0);
        return NDIS_STATUS_RESOURCES;
    }

    // Its starting state.
    NdisZeroMemory(ctx, sizeof(*ctx));
    ctx->receive_indication_count = 0;
    NdisInitializeEvent(&ctx->receives_returned);
    NdisSetEvent(&ctx->receives_returned);
    InitializeListHead(&ctx->deferred_work);
    shared_store(ctx->AdapterState, ADAPTER_STATE_INITIALISING);
    for (ULONG i = 0; i < 4; ++i) ctx->header[i] = DRIVER_VERSION_WORDS[i];
    ctx->self = ctx;
    ctx->device_power_state = NdisDeviceStateD0;
    if (init_parameters != nullptr && init_parameters->MiniportAddDeviceContext != nullptr) {
        auto* device = static_cast<AddDeviceContext*>(init_parameters->MiniportAddDeviceContext);
        ctx->add_device_context = device;
        device->adapter = ctx;
        ctx->group_count = device->group_count;
        ctx->group0_processor_count = device->group0_processors;
    }
    record_queue_init(&ctx->resource_stack, RECORD_QUEUE_CAPACITY);
    record_queue_init(&ctx->free_records, RECORD_QUEUE_CAPACITY);
    record_queue_init(&ctx->tx_coalesce_queue, TX_COALESCE_QUEUE_CAPACITY);
    record_queue_init(&ctx->lso_coalesce_queue, LSO_COALESCE_QUEUE_CAPACITY);
    for (TxSendQueue& queue : ctx->send_queues) {
        InitializeListHead(&queue.waiting_records);
        InitializeListHead(&queue.in_flight);
        InitializeListHead(&queue.free_records);
    }
    ctx->adapter_handle = adapter_handle;
    ctx->driver_context = driver_context;

    // Registration attributes; nothing but the context is held yet.
    NDIS_STATUS status = set_registration_attributes(ctx);
    if (status != NDIS_STATUS_SUCCESS) {
        log_event(ctx, EVENT_INITIALIZATION_FAILED, static_cast<ULONG>(status));
        if (ctx->add_device_context != nullptr) ctx->add_device_context->adapter = nullptr;
        NdisFreeMemory(ctx, sizeof(*ctx), 0);
        return status;
    }

    // Locks start released.
    NdisAllocateSpinLock(&ctx->adapter_lock);
    NdisAllocateSpinLock(&ctx->phy_lock);
    NdisAllocateSpinLock(&ctx->phy_apd_lock);
    NdisAllocateSpinLock(&ctx->coalescing_lock);
    NdisAllocateSpinLock(&ctx->rx_free_lock);
    NdisAllocateSpinLock(&ctx->filter_lock);
    NdisAllocateSpinLock(&ctx->vmq_lock);
    NdisAllocateSpinLock(&ctx->send_mailbox_lock);
    NdisAllocateSpinLock(&ctx->reg_window_lock);
    NdisAllocateSpinLock(&ctx->link_work_lock);
    for (TxSendQueue& queue : ctx->send_queues) KeInitializeSpinLock(&queue.lock);

    auto fail = [&](ULONG event, bool with_value, ULONG value, NDIS_STATUS result) {
        if (event != 0) {
            if (with_value) {
                log_event(ctx, event, value);
            } else {
                log_event(ctx, event);
            }
        }
        adapter_release(ctx);
        return result;
    };

    // The chip.
    read_bus_location(ctx);
    const ULONG probe = hw_probe(ctx);
    if (probe == HW_PROBE_UNSUPPORTED) return fail(EVENT_UNSUPPORTED_DEVICE, false, 0, NDIS_STATUS_FAILURE);
    if (probe != 0) return fail(EVENT_INITIALIZATION_FAILED, true, probe, NDIS_STATUS_FAILURE);

    // General attributes; hardware-assist attributes on the multi-function chips.
    status = set_general_attributes(ctx);
    if (status != NDIS_STATUS_SUCCESS) return fail(EVENT_INITIALIZATION_FAILED, true, status, status);
    if (chip_is_multi_function(ctx)) {
        status = set_hardware_assist_attributes(ctx);
        if (status != NDIS_STATUS_SUCCESS) return fail(EVENT_INITIALIZATION_FAILED, true, status, status);
    }

    // Send rings, their NET_BUFFER_LIST pools, scatter-gather DMA.
    choose_send_rings(ctx);
    status = nbl_pools_allocate(ctx);
    if (status != NDIS_STATUS_SUCCESS) return fail(0, false, 0, status);
    const ULONG sg = register_sg_dma(ctx);
    if (sg != 0) return fail(EVENT_INITIALIZATION_FAILED, true, sg, static_cast<NDIS_STATUS>(sg));

    // Link bookkeeping, so that the first disconnect is indicated.
    ctx->indicated_link_state = LINK_STATE_UNKNOWN;
    ctx->indicated_speed = 0;
    ctx->last_media_status = NDIS_STATUS_MEDIA_CONNECT;

    // A PHY left powered down is reset.
    ULONG control = 0;
    const bool read = phy_read(ctx, 0, &control) == PHY_ACCESS_OK && phy_read(ctx, 0, &control) == PHY_ACCESS_OK;
    if (read && (control & kPhyPowerDown)) {
        phy_reset(ctx);
        stall(3, 40);
    }

    // Coalescing pools.
    status = allocate_coalescing_pools(ctx, probe_high_physical_memory());
    if (status != NDIS_STATUS_SUCCESS) return fail(0, false, 0, status);

    // The link work item, before anything that asks for link work.
    status = link_work_start(ctx);
    if (status != NDIS_STATUS_SUCCESS) return fail(0, false, 0, status);

    // The interrupt.
    status = register_interrupts(ctx);
    if (status != NDIS_STATUS_SUCCESS) return fail(EVENT_INTERRUPT_REGISTRATION_FAILED, true, status, status);

    // The timers.
    for (const TimerEntry& timer : kTimers) {
        if (timer.needs_ndis_61 && !ndis_is_6x_later_than_60()) continue;
        NDIS_TIMER_CHARACTERISTICS characteristics{};
        characteristics.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                                  NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
        characteristics.AllocationTag = kContextTag;
        characteristics.TimerFunction = timer.function;
        characteristics.FunctionContext = ctx;
        status = NdisAllocateTimerObject(ctx->adapter_handle, &characteristics, &ctx->timers[timer.id]);
        if (status != NDIS_STATUS_SUCCESS) {
            ctx->timers[timer.id] = nullptr;
            return fail(EVENT_INITIALIZATION_FAILED, true, status, status);
        }
    }
    // From here on link changes go through the link-indication timer.
    ctx->link_timers_running = 1;

    // One board wants register 0x64 cleared.
    if (is_clear_reg64_board(ctx)) reg_write(ctx, CFG_BOARD_QUIRK_WORD, 0);

    // Rings and the hardware, then the last of the bring-up; the link work asked for meanwhile runs after it.
    (void)link_serialise_begin(ctx);
    const ULONG rings = init_rings(ctx);
    const NDIS_STATUS post = rings == 0 ? hw_init_post(ctx) : NDIS_STATUS_SUCCESS;
    if (rings != 0 || post != 0) {
        // Nothing asked for meanwhile runs on an adapter that is going away.
        link_work_refuse(ctx);
        link_serialise_end(ctx);
        return fail(EVENT_INITIALIZATION_FAILED, true, rings != 0 ? rings : post, NDIS_STATUS_FAILURE);
    }

    // Link set-up on copper; the management records' host windows.
    if (!ctx->serdes) link_setup_dispatch(ctx);
    // What the link interrupts and timers asked for during the bring-up's waits (a set-up, a link indication) is
    // done here, before initialise returns, as they once did it within those waits.
    link_work_run_asked(ctx);
    link_serialise_end(ctx);
    if (ctx->mgmt_records_found && chip_is_multi_function(ctx)) map_mgmt_windows(ctx);

    // The watchdog and, on fibre, the link poll.
    if (ctx->kw_GenTimeoutMs != 0 &&
        (chip_family(ctx) == FAMILY_7 || ctx->chip_rev_id == 0x102 || ctx->chip_rev_id == 0x105 ||
         keyword_enabled(ctx->kw_InterruptModeration) || ctx->kw_UseTaggedStatus == 0)) {
        set_timer_ms(ctx, TIMER_WATCHDOG, ctx->kw_GenTimeoutMs);
    }
    if (ctx->serdes) set_timer_ms(ctx, TIMER_LINK_POLL, kSerdesLinkPollMs);

    // Event-log notes.
    if (ctx->kw_IsWin9x == 0) {
        if (!phy_supported(ctx->phy_id) && !ctx->serdes) log_event(ctx, EVENT_UNKNOWN_PHY);
        if (ctx->kw_LogLevelInfo == 1) log_event(ctx, EVENT_INITIALIZED);
    }

    // The first recovery tick after initialisation runs the management-firmware heartbeat.
    arm_reset_timer(ctx);

    // The PHY snapshot for the management firmware; its transmit-filter buffer (a failure is no error).
    if (asf_on(ctx)) send_phy_snapshot(ctx);
    alloc_tracked_memory(ctx, kMgmtTxFilterBufferSize, &ctx->mgmt_tx_filter_buffer);

    // Paused, with the base receive reference and interrupts on.
    adapter_list_add(ctx);
    shared_store(ctx->AdapterState, ADAPTER_STATE_PAUSED);
    if (InterlockedIncrement(&ctx->receive_indication_count) == 1) NdisResetEvent(&ctx->receives_returned);
    enable_interrupts_synchronized(ctx);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hw_init_post(AdapterContext* ctx) {
    // The receive path's low-resource limit (not below zero whatever the keywords say).
    const LONGLONG limit = static_cast<LONGLONG>(ctx->kw_ReceiveBuffers) - ctx->rx_post_threshold -
                           ctx->kw_RxPacketDescLowWaterMark + ctx->kw_RxJumboDescCnt;
    ctx->rx_low_resource_limit = limit > 0 ? static_cast<ULONG>(limit) : 0;

    // Lists per receive indication.
    const ULONG t = ctx->kw_RxPacketDescLowWaterMark < 40 ? ctx->kw_RxPacketDescLowWaterMark : 40;
    ctx->rx_batch_size = t < 8 ? 1 : (t < 32 ? t / 2 : t - t / 4);
    if (ctx->kw_RxJumboDescCnt != 0) {
        ctx->rx_batch_size = 1;
        ctx->rx_post_threshold = 1;
    }

    // Offload attributes, then the loopback self-test when asked for.
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (offload_attributes_register(ctx) < 0) result = NDIS_STATUS_FAILURE;
    if (result == NDIS_STATUS_SUCCESS && keyword_enabled(ctx->kw_DoDmaLoopbackTest)) {
        const bool power_mode_quirk = family_in(ctx, FAMILY_CASKO, FAMILY_TROMBI);
        const ULONG saved = power_mode_quirk ? reg_read(ctx, REG_POWER_MANAGEMENT_MODE) : 0;
        if (power_mode_quirk) reg_write(ctx, REG_POWER_MANAGEMENT_MODE, saved & ~0x4400u);
        if (loopback_test(ctx) < 0) result = NDIS_STATUS_FAILURE;
        if (power_mode_quirk) reg_write(ctx, REG_POWER_MANAGEMENT_MODE, saved);
    }

    // A failed bring-up leaves no interrupt source on.
    if (result != NDIS_STATUS_SUCCESS) interrupt_sources_disable(ctx);
    return result;
}

// ---- Halt ----

namespace {

constexpr ULONG kTimerStopRounds = 8;

// Stops every timer of the adapter and waits for callbacks already running (they may re-arm their timer, which the
// next round cancels). Runs at PASSIVE_LEVEL: nothing below may touch the chip or memory a callback uses until none
// runs.
void timers_stop_all(AdapterContext* ctx) {
    shared_store(ctx->watchdog_stop, 1);
    shared_store(ctx->reset_recovery_stop, 1);
    ctx->link_poll_count = -1;
    shared_store(ctx->link_poll_stop, 1);
    for (ULONG round = 0; round < kTimerStopRounds; ++round) {
        bool cancelled = false;
        for (NDIS_HANDLE timer : ctx->timers) {
            if (timer != nullptr && NdisCancelTimerObject(timer)) cancelled = true;
        }
        KeFlushQueuedDpcs();
        if (!cancelled && round > 0) break;
    }
    // The indication that timer would have made is never made now: the drain must not wait for it.
    shared_store(ctx->link_indication_pending, 0);
}

// The timers first (their stop flags keep them from re-arming while the work item is waited for), then the link
// work item, then whatever timer its last work armed.
void link_work_stop(AdapterContext* ctx) {
    timers_stop_all(ctx);
    link_work_close(ctx);
    timers_stop_all(ctx);
}

}  // namespace

void miniport_halt(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION halt_action) {
    auto* ctx = static_cast<AdapterContext*>(adapter_context);
    shared_store(ctx->AdapterState, ADAPTER_STATE_HALTING);
    // A queue free still finishing on its work item completes its request before anything stops.
    vmq_queue_free_wait(ctx);

    if (!shared_load(ctx->surprise_removed)) {
        // Powered down: the halt must not arm wake.
        if (halt_action == NdisHaltDevicePoweredDown) ctx->wol_capable = 0;

        // Clock and DMA set-up for the boot code.
        if (chip_family(ctx) == FAMILY_3 || ctx->kw_ClockControl) {
            if (ctx->link_setup_hold != 1) {
                ULONG clock = 0x6000000;
                if (ctx->bootcode_config_valid && !family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) &&
                    !chip_is_newer_gen(ctx)) {
                    clock = (ctx->link_state.state == LINK_STATE_UP || keyword_enabled(ctx->kw_ForceClkRun)) ? 0x6600000
                                                                                                         : 0x6400000;
                }
                reg_write(ctx, CFG_CLOCK_CONTROL, clock);
                stall(1, 40);
            }
            reg_write(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl_saved);
            ULONG read_dma = reg_read(ctx, REG_READ_DMA_MODE) & ~0x30000u;
            ULONG mask = (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
                          chip_is_newer_gen(ctx))
                             ? 0xFBFFFF
                             : 0xFFFFFF;
            if (ctx->kw_EnableLongBurstRead == 1) {
                read_dma |= 0x30000;
                if (ctx->kw_TaskOffloadCap & 0x40) mask &= ~(1u << 22);
            }
            reg_write(ctx, REG_READ_DMA_MASK, mask);
            reg_write(ctx, REG_READ_DMA_MODE, read_dma);
            if (chip_is_legacy(ctx)) {
                const bool keep = ctx->chip_rev_id == 0x3000 ||
                                  (ctx->pci_device_id == sarv_ids::kDeviceKeepWriteDmaMode &&
                                   (ctx->strap_bits == 0x18000 || ctx->strap_bits == 0x10000)) ||
                                  (reg_read(ctx, CFG_PCI_STATE) & 0x8) != 0;
                if (!keep) reg_write(ctx, REG_WRITE_DMA_MODE, reg_read(ctx, REG_WRITE_DMA_MODE) | 0x400);
                stall(1, 40);
            }
        }

        // Interrupts off; no DPC runs while the rings drain, no link work and no timer callback while the chip goes
        // down.
        disable_interrupts_synchronized(ctx);
        KeFlushQueuedDpcs();
        link_work_stop(ctx);

        // Drain the rings.
        ctx->halting = 1;
        NDIS_STATUS drained = interrupts_stop_and_drain(ctx);
        for (ULONG retry = 0; drained == NDIS_STATUS_PENDING && retry < kDrainRetries; ++retry) {
            NdisMSleep(kDrainSleepUs);
            drained = service_all_rings(ctx);
        }

        // Wait for the stack to hand every received list back (a time-out does not stop the halt).
        if (InterlockedDecrement(&ctx->receive_indication_count) == 0) NdisSetEvent(&ctx->receives_returned);
        NdisWaitEvent(&ctx->receives_returned, kReceivesReturnedWaitMs);
    } else {
        // The device is gone: let queued DPCs, link work and timer callbacks finish and touch no register.
        KeFlushQueuedDpcs();
        link_work_stop(ctx);
    }

    // The interrupt goes first.
    for (ULONG n = 0; n < ctx->resource_stack.count; ++n) {
        auto* record = static_cast<ResourceRecord*>(queue_get_nth(&ctx->resource_stack, n));
        if (record != nullptr && record->type == RESOURCE_INTERRUPT) {
            NdisMDeregisterInterruptEx(record->u.interrupt.handle);
            ctx->interrupt_handle = nullptr;
            record->type = RESOURCE_NONE;
            break;
        }
    }

    // Quiesce, then tell the management firmware the driver is gone and drop the offloaded SAs.
    adapter_quiesce(ctx);
    if (!shared_load(ctx->surprise_removed)) {
        if (asf_on(ctx) &&
            (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx))) {
            nic_mem_write(ctx, NIC_DRIVER_STATE, nic_mem_read(ctx, NIC_DRIVER_STATE) | 0x80000000u);
        }
        if (ndis_is_6x_later_than_60()) ipsec_sa_release_all(ctx);
    }

    // What the drain armed is stopped before the memory goes.
    timers_stop_all(ctx);
    adapter_release(ctx);
}

void adapter_quiesce(AdapterContext* ctx) {
    // Stop the timers that re-arm themselves.
    shared_store(ctx->watchdog_stop, 1);
    shared_store(ctx->reset_recovery_stop, 1);
    reset_recovery_end(ctx);
    ctx->link_poll_count = -1;
    shared_store(ctx->link_poll_stop, 1);
    const AdapterTimer cancelled[] = {TIMER_EEE, TIMER_WATCHDOG, TIMER_LINK_INDICATION, TIMER_RESET_RECOVERY,
                                      TIMER_DEFERRED_WORK, TIMER_LINK_POLL, TIMER_REGISTER_RESTORE};
    for (AdapterTimer timer : cancelled) {
        if (ctx->timers[timer] != nullptr) NdisCancelTimerObject(ctx->timers[timer]);
    }

    // A removed device: no register is touched.
    if (shared_load(ctx->surprise_removed)) return;

    // Undo the DPC's power-control change.
    if (ctx->power_control_changed) {
        l1_debounce_restore(ctx);
        ctx->power_control_changed = 0;
    }

    // Halting: arm wake when the board can, and put the chip into D3.
    if (ctx->halting && !ctx->powered_down) {
        if (ctx->wol_capable) {
            ctx->wake_enabled |= 0x9;
            nic_mem_write(ctx, NIC_WAKE_MAILBOX, (sarv_ids::kWakeMailboxSignature << 16) | 5);
        }
        set_power_state(ctx, CHIP_POWER_D3, 1);
        stall(3, 40);
        if (ctx->wol_capable) {
            ctx->pm_control_saved |= 0x8100;
            stall(3, 40);
            // Without a power-management capability there is no control word to write.
            if (ctx->pm_cap != 0) {
                pci_config_write32(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, ctx->pm_control_saved & ~0x3u);
            }
        }
    }

    // Stop the MAC (powered down) or reset the core (a reset, not a halt).
    if (ctx->powered_down) {
        mac_stop(ctx);
    } else if (!ctx->halting) {
        chip_core_reset(ctx);
    }

    // Hand back what the chip still held: each list once, with its last NET_BUFFER.
    for (ULONG ring = 0; ring < MAX_SEND_RINGS; ++ring) tx_ring_flush_completions(ctx, ring);
}

void adapter_release(AdapterContext* ctx) {
    // A failed initialise may have asked for link work: it ends before anything goes, with no timer left to fire
    // while it is waited for.
    if (ctx->link_work_item != nullptr) {
        for (NDIS_HANDLE timer : ctx->timers) {
            if (timer != nullptr) NdisCancelTimerObject(timer);
        }
        link_work_close(ctx);
    }
    // Queues NDIS left allocated give their own resources back first.
    vmq_queues_release(ctx);
    // Receive buffers on the free list.
    for (RxBuffer* buffer = ctx->rx_free_head; buffer != nullptr; buffer = buffer->next) {
        if (buffer->nbl != nullptr) NdisFreeNetBufferList(buffer->nbl);
        if (buffer->mdl != nullptr) NdisFreeMdl(buffer->mdl);
        buffer->nbl = nullptr;
        buffer->mdl = nullptr;
    }
    // The buffers still posted to the chip (an initialise leaves them posted and a halt of a paused adapter does
    // not take them back) are off the free list; NDIS holds none at halt, so every receive record's pair goes.
    for (ULONG i = 0; ctx->rx_records != nullptr && i < ctx->rx_record_count; ++i) {
        RxBuffer* buffer = rx_record_at(ctx, i);
        if (buffer->nbl != nullptr) NdisFreeNetBufferList(buffer->nbl);
        if (buffer->mdl != nullptr) NdisFreeMdl(buffer->mdl);
        buffer->nbl = nullptr;
        buffer->mdl = nullptr;
    }

    // The coalescing MDLs of the packet records.
    if (ctx->kw_TxBufferSize != 0) {
        for (TxSendQueue& queue : ctx->send_queues) {
            if (queue.free_records.Flink == nullptr) continue;
            for (LIST_ENTRY* entry = queue.free_records.Flink; entry != &queue.free_records; entry = entry->Flink) {
                auto* packet = CONTAINING_RECORD(entry, TxPacketRecord, link);
                if (packet->coalesce_mdl != nullptr) NdisFreeMdl(packet->coalesce_mdl);
                packet->coalesce_mdl = nullptr;
            }
        }
    }

    // The MDLs of the coalescing buffers (their records live in tracked memory released below).
    while (auto* buffer = static_cast<CoalesceBuffer*>(queue_pop_newest(&ctx->tx_coalesce_queue))) {
        if (buffer->mdl != nullptr) NdisFreeMdl(buffer->mdl);
    }
    while (auto* buffer = static_cast<CoalesceBuffer*>(queue_pop_newest(&ctx->lso_coalesce_queue))) {
        if (buffer->mdl != nullptr) IoFreeMdl(buffer->mdl);
    }

    // Every record, newest first: a record page is released after the records cut from it.
    while (auto* record = static_cast<ResourceRecord*>(queue_pop_newest(&ctx->resource_stack))) {
        release_record(ctx, record);
    }

    // Timers; management windows.
    for (NDIS_HANDLE& timer : ctx->timers) {
        if (timer != nullptr) NdisFreeTimerObject(timer);
        timer = nullptr;
    }
    unmap_mgmt_windows(ctx);

    // Off the crash-dump list; the context itself.
    adapter_list_remove(ctx);
    if (ctx->add_device_context != nullptr) ctx->add_device_context->adapter = nullptr;
    NdisFreeMemory(ctx, sizeof(*ctx), 0);
}
