// Power management and wake: the power OIDs (set-power, wake enables, wake patterns, protocol offloads), the
// power-transition timer with the reset retry it also serves, and the wake-reason indication.
#include "miniport/power.h"

#include "sarv_ids.h"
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
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "miniport/interrupts.h"
#include "miniport/link_timers.h"
#include "miniport/link_work.h"
#include "miniport/reset.h"
#include "platform/ndis_workitem.h"
#include "platform/time.h"

namespace {

constexpr ULONG kRetryMs = 50;
// A reset waits for its drain at most this many retries (2 s): buffers a faulty chip reports consumed but never
// returns would otherwise keep the reset, and the pause and halt behind it, waiting for ever.
constexpr ULONG kResetDrainRetries = 40;
// A set-power request waits as long: a system suspend must not hang on a chip that never gives buffers back.
constexpr ULONG kPowerDrainRetries = 40;

constexpr ULONG kPowerTransitionActive = 0x1;  // power_transition_flags

// wake_enabled and pm_capability_flags bits.
constexpr ULONG kWakeMagic = 0x1;
constexpr ULONG kWakePattern = 0x2;
constexpr ULONG kWakeLinkChange = 0x4;
// pm_offload_enabled bits.
constexpr ULONG kOffloadArp = 0x1;
constexpr ULONG kOffloadNs = 0x2;

// Records of the power OIDs: the fixed part each handler reads, and the field offsets in it.
constexpr ULONG kU32Size = 4;
constexpr ULONG kPmParametersSize = 20;  // NDIS_PM_PARAMETERS revision 1
constexpr ULONG kPmEnabledPatterns = 4;
constexpr ULONG kPmEnabledOffloads = 8;
constexpr ULONG kPmWakeUpFlags = 12;
constexpr ULONG kLegacyPatternSize = 24;  // NDIS_PM_PACKET_PATTERN; the mask follows it
constexpr ULONG kLegacyMaskSize = 8;
constexpr ULONG kLegacyPatternOffset = 12;
constexpr ULONG kLegacyPatternBytes = 16;
constexpr ULONG kWolPatternSize = 176;  // NDIS_PM_WOL_PATTERN through the bitmap pattern's PatternSize
constexpr ULONG kWolPacketType = 12;
constexpr ULONG kWolPatternId = 148;
constexpr ULONG kWolMaskOffset = 160;
constexpr ULONG kWolMaskSize = 164;
constexpr ULONG kWolPatternOffset = 168;
constexpr ULONG kWolPatternBytes = 172;
constexpr ULONG kWolBitmapPattern = 1;
constexpr ULONG kProtocolOffloadSize = 240;  // NDIS_PM_PROTOCOL_OFFLOAD
constexpr ULONG kOffloadType = 12;
constexpr ULONG kOffloadId = 148;
constexpr ULONG kOffloadArpHost = 168;
constexpr ULONG kOffloadNsSolicited = 180;
constexpr ULONG kOffloadNsTargets = 202;
constexpr ULONG kOffloadTypeArp = 1;
constexpr ULONG kOffloadTypeNs = 2;

// Pattern-table results of the chip layer.
constexpr ULONG kPatternTableFull = 16;
constexpr ULONG kPatternDuplicate = 17;

// The wake-reason indication: NDIS_PM_WAKE_REASON, NDIS_PM_WAKE_PACKET after it, then the saved packet bytes.
constexpr ULONG kWakePacketAt = 24;
constexpr ULONG kSavedPacketAt = 184;
constexpr ULONG kWakeReasonBufferSize = kSavedPacketAt + WAKE_SAVED_PACKET_MAX;
constexpr USHORT kWakeReasonRecordSize = 20;
constexpr USHORT kWakePacketRecordSize = 156;
constexpr ULONG kWakeReasonPacket = 1;
constexpr ULONG kSavedPacketOffset = 160;  // from the start of NDIS_PM_WAKE_PACKET
constexpr ULONG kWakeReportPacket = 1;
constexpr ULONG kWakeReportNoPacket = 0xF001;
constexpr ULONG kWakeReportNoPacketSecond = 0xF002;
constexpr ULONG kFrameCheckBytes = 4;
constexpr ULONG kMinimumFrame = 14;  // an Ethernet header
constexpr ULONG kPatternsInChip = 8;  // the index the chip reports names one of the first eight entries

ULONG le32(const UCHAR* p, ULONG at) { return le32_at(p, at); }

NDIS_STATUS length_needed(ULONG* needed, ULONG bytes) {
    *needed = bytes;
    return NDIS_STATUS_INVALID_LENGTH;
}

void stall_40us(ULONG times) {
    for (ULONG i = 0; i < times; ++i) KeStallExecutionProcessor(40);
}

ULONG wake_mailbox_word(ULONG bits) { return (ULONG{sarv_ids::kWakeMailboxSignature} << 16) | bits; }

// The chip state a set-power request asks for: NDIS D1-D3 to 1-3, anything else to D0.
ULONG chip_power_state(ULONG ndis_state) {
    switch (ndis_state) {
        case NdisDeviceStateD1: return 1;
        case NdisDeviceStateD2: return 2;
        case NdisDeviceStateD3: return 3;
        default: return 0;
    }
}

NDIS_STATUS pattern_result(ULONG result) {
    if (result == 0) return NDIS_STATUS_SUCCESS;
    if (result == kPatternTableFull) return NDIS_STATUS_RESOURCES;
    if (result == kPatternDuplicate) return NDIS_STATUS_INVALID_DATA;
    return NDIS_STATUS_FAILURE;
}

// A mask and a pattern taken from an OID buffer, both checked to lie inside it and copied into fixed arrays, so
// the chip layer (which reads 8 bytes of pattern per mask byte) never reads beyond what the caller gave.
struct PatternCopy {
    ULONG mask_length;
    ULONG pattern_size;
    UCHAR mask[WAKE_PATTERN_MASK_MAX];
    UCHAR pattern[WAKE_PATTERN_IMAGE_SIZE];
};

// NDIS_STATUS_SUCCESS with the copy filled, NDIS_STATUS_FAILURE for a mask length the table cannot take, or
// NDIS_STATUS_INVALID_LENGTH (with the bytes needed when a longer buffer would do).
NDIS_STATUS pattern_copy(const UCHAR* in, ULONG length, ULONG64 mask_offset, ULONG64 mask_length,
                         ULONG64 pattern_offset, ULONG64 pattern_size, PatternCopy* copy, ULONG* needed) {
    if (mask_length == 0 || mask_length > WAKE_PATTERN_MASK_MAX) return NDIS_STATUS_FAILURE;
    if (pattern_size > WAKE_PATTERN_IMAGE_SIZE) return NDIS_STATUS_INVALID_LENGTH;
    if (mask_offset + mask_length > length) return length_needed(needed, static_cast<ULONG>(mask_offset + mask_length));
    if (pattern_offset + pattern_size > length) {
        return length_needed(needed, static_cast<ULONG>(pattern_offset + pattern_size));
    }
    NdisZeroMemory(copy, sizeof(*copy));
    copy->mask_length = static_cast<ULONG>(mask_length);
    copy->pattern_size = static_cast<ULONG>(pattern_size);
    NdisMoveMemory(copy->mask, in + mask_offset, copy->mask_length);
    if (pattern_size != 0) NdisMoveMemory(copy->pattern, in + pattern_offset, copy->pattern_size);
    return NDIS_STATUS_SUCCESS;
}

// OID_PNP_ENABLE_WAKE_UP and the wake part of OID_PM_PARAMETERS: the supported methods are enabled, a missing
// capability makes the answer NOT_SUPPORTED.
NDIS_STATUS wake_methods_set(AdapterContext* ctx, bool link_change, bool magic, bool pattern) {
    const ULONG capabilities = pm_capability_flags(ctx);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ctx->wake_enabled = 0;
    if (link_change) {
        if (capabilities & kWakeLinkChange) ctx->wake_enabled = kWakeLinkChange;
        else status = NDIS_STATUS_NOT_SUPPORTED;
    }
    if (magic) {
        if (capabilities & kWakeMagic) ctx->wake_enabled |= kWakeMagic;
        else status = NDIS_STATUS_NOT_SUPPORTED;
    }
    if (pattern) {
        if (capabilities & kWakePattern) ctx->wake_enabled |= kWakePattern;
        else status = NDIS_STATUS_NOT_SUPPORTED;
    }
    return status;
}

// Holds the adapter lock.
NDIS_STATUS pm_parameters_set(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    if (length < kPmParametersSize) return length_needed(needed, kPmParametersSize);
    const ULONG patterns = le32(in, kPmEnabledPatterns);
    const ULONG offloads = le32(in, kPmEnabledOffloads);
    const NDIS_STATUS status =
        wake_methods_set(ctx, (le32(in, kPmWakeUpFlags) & 0x1) != 0, (patterns & 0x2) != 0, (patterns & 0x1) != 0);
    ctx->pm_offload_enabled = 0;
    if ((offloads & 0x1) && ctx->kw_PMARPOffload != 0) ctx->pm_offload_enabled |= kOffloadArp;
    if ((offloads & 0x2) && ctx->kw_PMNSOffload != 0) ctx->pm_offload_enabled |= kOffloadNs;
    return status;
}

// Holds the adapter lock.
NDIS_STATUS legacy_pattern_set(AdapterContext* ctx, NDIS_OID oid, const UCHAR* in, ULONG length, ULONG* needed) {
    if (!(pm_capability_flags(ctx) & kWakePattern)) return NDIS_STATUS_NOT_SUPPORTED;
    if (length < kLegacyPatternSize) return length_needed(needed, kLegacyPatternSize);
    PatternCopy copy;
    const NDIS_STATUS checked =
        pattern_copy(in, length, kLegacyPatternSize, le32(in, kLegacyMaskSize), le32(in, kLegacyPatternOffset),
                     le32(in, kLegacyPatternBytes), &copy, needed);
    if (checked != NDIS_STATUS_SUCCESS) return checked;
    if (oid == OID_PNP_ADD_WAKE_UP_PATTERN) {
        return pattern_result(legacy_wake_pattern_add(ctx, copy.mask_length, copy.mask, copy.pattern,
                                                      copy.pattern_size));
    }
    const ULONG removed =
        legacy_wake_pattern_remove(ctx, copy.mask_length, copy.mask, copy.pattern, copy.pattern_size);
    return removed == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Entering D1-D3 after the drain: the chip state, then the link reported unknown. Runs at PASSIVE or DISPATCH
// level; takes the adapter lock after the chip's sequence, which runs without it.
void low_power_finish(AdapterContext* ctx, ULONG state) {
    set_power_state(ctx, state, 0);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ctx->wake_report = 0;
    ctx->link_state.state = 6;
    ctx->link_state.speed = 0;
    ctx->link_state.duplex = 0;
    indicate_link_state(ctx);
    NdisReleaseSpinLock(&ctx->adapter_lock);
}

// The PCI clock back to full speed before the chip returns to D0.
void clock_restore(AdapterContext* ctx) {
    const ULONG family = chip_family(ctx);
    const ULONG value = reg_read(ctx, CFG_CLOCK_CONTROL);
    const bool clkrun_high = ctx->chip_rev_id == 0x3000 || keyword_enabled(ctx->kw_ForceClkRun);
    if (family == FAMILY_3 && (value & 0x100000)) {
        ULONG f3 = 0x6180000;
        if (ctx->clkrun_enabled) f3 = clkrun_high ? 0x6780000 : 0x6580000;
        reg_write(ctx, CFG_CLOCK_CONTROL, f3);
        stall_40us(1);
    } else if ((family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx)) &&
               (value & 0x100000)) {
        if (!(asf_on(ctx) && family != FAMILY_C)) reg_write(ctx, CFG_CLOCK_CONTROL, 0x6180000);
        stall_40us(1);
    } else if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_7, FAMILY_8, FAMILY_9) && (value & 0x40000)) {
        reg_write(ctx, CFG_CLOCK_CONTROL, 0x41000);
        reg_write(ctx, CFG_CLOCK_CONTROL, 0x1000);
        stall_40us(1);
    }
    ULONG final_value = 0;
    if (family == FAMILY_3 && ctx->clkrun_enabled) final_value = 0x400000 | (clkrun_high ? 0x200000 : 0);
    reg_write(ctx, CFG_CLOCK_CONTROL, final_value);
    stall_40us(3);
}

// The return to D0. The chip's initialisation runs inside it, which polls longer than a DISPATCH stretch may
// last: it runs at the request's PASSIVE_LEVEL without the adapter lock (interrupts and timers are stopped and the
// reset handler stays away while the transition flag is set).
void return_to_d0(AdapterContext* ctx) {
    ctx->long_link_down_delay = 1;
    ctx->resume_pending = 1;
    clock_restore(ctx);
    set_power_state(ctx, 0, 0);
    if (asf_on(ctx)) cpu_halt_all(ctx, 1);
    ULONG control = 0;
    (void)phy_read(ctx, 0, &control);
    if (phy_read(ctx, 0, &control) == 0 && (control & 0x800)) {
        phy_reset(ctx);
        stall_40us(3);
    }
    ctx->link_setup_hold = 0;
    if (ctx->wol_link_mode) {
        ctx->kw_DisableAutoNeg = ctx->saved_autoneg_disable;
        ctx->speed_duplex_setting = ctx->saved_media_setting;
        ctx->wol_link_mode = 0;
    }
    ctx->reverse_autoneg_state = 0;
    if (ctx->reverse_autoneg == 1) {
        ctx->link_state.state = LINK_STATE_UNKNOWN;
        link_state_update(ctx, LINK_STATE_UNKNOWN);
    }
    if (ctx->link_up_at_suspend) ctx->link_indication_suppress = 1;
    if (ndis_is_630_or_later() && (ctx->wake_enabled & kWakePattern) &&
        (ctx->kw_PMARPOffload != 0 || ctx->kw_PMNSOffload != 0)) {
        indicate_wake_reason(ctx);
        nic_mem_write(ctx, NIC_WAKE_PATTERN_INDEX, 0);
    }
    shared_store(ctx->AdapterState, ADAPTER_STATE_RUNNING);
    reset_reinitialise(ctx);
    ctx->long_link_down_delay = 0;
    ctx->resume_pending = 0;
    ctx->wake_enabled = 0;
    if (ctx->link_up_at_suspend) {
        NdisAcquireSpinLock(&ctx->adapter_lock);
        arm_reset_timer(ctx);
        NdisReleaseSpinLock(&ctx->adapter_lock);
    }
}

// OID_PNP_SET_POWER. Holds the adapter lock on entry; *lock_held tells whether it still does on return.
NDIS_STATUS set_power(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed, bool* lock_held) {
    if (length < kU32Size) return length_needed(needed, kU32Size);
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RESETTING) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        *lock_held = false;
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    ctx->power_transition_flags |= kPowerTransitionActive;
    ctx->device_power_state = le32(in, 0);
    const ULONG target = chip_power_state(ctx->device_power_state);
    if (target != 0) {
        const ULONG enabled = ctx->wake_enabled & ctx->wake_flags;
        ULONG word = wake_mailbox_word(WAKE_MAILBOX_LOW_POWER);
        if (enabled & kWakeMagic) word |= WAKE_MAILBOX_MAGIC_PACKET;
        if (enabled & kWakePattern) {
            nic_mem_write(ctx, NIC_WAKE_PACKET, 0);
            word |= WAKE_MAILBOX_PATTERN;
        }
        nic_mem_write(ctx, NIC_WAKE_MAILBOX, word);
        shared_store(ctx->AdapterState, ADAPTER_STATE_ENTERING_LOW_POWER);
        NdisReleaseSpinLock(&ctx->adapter_lock);
        *lock_held = false;
        if (interrupts_stop_and_drain(ctx) == NDIS_STATUS_PENDING) {
            ctx->pending_power_state = target;
            ctx->power_drain_retries = 0;
            return NDIS_STATUS_PENDING;
        }
        low_power_finish(ctx, target);
    } else {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        *lock_held = false;
        return_to_d0(ctx);
    }
    NdisAcquireSpinLock(&ctx->adapter_lock);
    *lock_held = true;
    ctx->power_transition_flags &= ~kPowerTransitionActive;
    return NDIS_STATUS_SUCCESS;
}

// A pended set-power request finishes on a work item for the same reason: the chip's D1-D3 sequence polls for
// milliseconds. Runs at PASSIVE_LEVEL; takes the adapter lock.
void set_power_complete_work(PVOID context, NDIS_HANDLE work_item) {
    auto* ctx = static_cast<AdapterContext*>(context);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    NDIS_OID_REQUEST* request = ctx->pending_set_request;
    const bool ours = request != nullptr && request->RequestType == NdisRequestSetInformation &&
                      request->DATA.SET_INFORMATION.Oid == OID_PNP_SET_POWER;
    if (ours) ctx->pending_set_request = nullptr;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    NdisFreeIoWorkItem(work_item);
    if (!ours) return;
    // The same end as a request that did not pend: the wake report and the link fields are reset as well. The chip's
    // sequence sets the link up for wake: it runs alone.
    (void)link_serialise_begin(ctx);
    low_power_finish(ctx, ctx->pending_power_state);
    link_serialise_end(ctx);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ctx->power_transition_flags &= ~kPowerTransitionActive;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    NdisMOidRequestComplete(ctx->adapter_handle, request, NDIS_STATUS_SUCCESS);
}

bool pending_set_power(const AdapterContext* ctx) {
    const NDIS_OID_REQUEST* request = ctx->pending_set_request;
    return request != nullptr && request->RequestType == NdisRequestSetInformation &&
           request->DATA.SET_INFORMATION.Oid == OID_PNP_SET_POWER;
}

}  // namespace

NDIS_STATUS power_oid_set(AdapterContext* ctx, NDIS_OID oid, const UCHAR* in, ULONG length, ULONG* needed,
                          bool* lock_held) {
    *lock_held = true;
    switch (oid) {
        case OID_PNP_SET_POWER: return set_power(ctx, in, length, needed, lock_held);
        case OID_PNP_ENABLE_WAKE_UP: {
            if (length < kU32Size) return length_needed(needed, kU32Size);
            const ULONG flags = le32(in, 0);
            return wake_methods_set(ctx, (flags & 0x4) != 0, (flags & 0x1) != 0, (flags & 0x2) != 0);
        }
        case OID_PM_PARAMETERS: return pm_parameters_set(ctx, in, length, needed);
        case OID_PNP_ADD_WAKE_UP_PATTERN:
        case OID_PNP_REMOVE_WAKE_UP_PATTERN:
            return legacy_pattern_set(ctx, oid, in, length, needed);
        case OID_PM_ADD_WOL_PATTERN: return pm_wake_pattern_add(ctx, in, length, needed);
        case OID_PM_REMOVE_WOL_PATTERN:
            if (length != kU32Size) return length_needed(needed, kU32Size);
            return pm_wake_pattern_remove(ctx, le32(in, 0));
        case OID_PM_ADD_PROTOCOL_OFFLOAD: return pm_protocol_offload_add(ctx, in, length, needed);
        case OID_PM_REMOVE_PROTOCOL_OFFLOAD:
            if (length != kU32Size) return length_needed(needed, kU32Size);
            return pm_protocol_offload_remove(ctx, le32(in, 0));
        default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// Holds the adapter lock.
NDIS_STATUS pm_wake_pattern_add(AdapterContext* ctx, const UCHAR* record, ULONG length, ULONG* needed) {
    if (!(pm_capability_flags(ctx) & kWakePattern)) return NDIS_STATUS_NOT_SUPPORTED;
    if (length < kWolPatternSize) return length_needed(needed, kWolPatternSize);
    if (le32(record, kWolPacketType) != kWolBitmapPattern) return NDIS_STATUS_SUCCESS;
    PatternCopy copy;
    const NDIS_STATUS checked =
        pattern_copy(record, length, le32(record, kWolMaskOffset), le32(record, kWolMaskSize),
                     le32(record, kWolPatternOffset), le32(record, kWolPatternBytes), &copy, needed);
    if (checked != NDIS_STATUS_SUCCESS) return checked;
    return pattern_result(wake_pattern_write(ctx, le32(record, kWolPatternId), copy.mask_length, copy.mask,
                                             copy.pattern, copy.pattern_size));
}

// Holds the adapter lock.
NDIS_STATUS pm_wake_pattern_remove(AdapterContext* ctx, ULONG pattern_id) {
    if (!(pm_capability_flags(ctx) & kWakePattern)) return NDIS_STATUS_NOT_SUPPORTED;
    return wake_pattern_erase(ctx, pattern_id) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Holds the adapter lock.
NDIS_STATUS pm_protocol_offload_add(AdapterContext* ctx, const UCHAR* record, ULONG length, ULONG* needed) {
    if (length != kProtocolOffloadSize) return length_needed(needed, kProtocolOffloadSize);
    const ULONG id = le32(record, kOffloadId);
    switch (le32(record, kOffloadType)) {
        case kOffloadTypeArp:
            for (ArpOffloadEntry& e : ctx->arp_offload_entries) {
                if (e.offload_id != 0) continue;
                e.offload_id = id;
                NdisMoveMemory(e.host_ipv4, record + kOffloadArpHost, sizeof(e.host_ipv4));
                return NDIS_STATUS_SUCCESS;
            }
            return NDIS_STATUS_RESOURCES;
        case kOffloadTypeNs:
            for (NsOffloadEntry& e : ctx->ns_offload_entries) {
                if (e.offload_id != 0) continue;
                e.offload_id = id;
                NdisMoveMemory(e.solicited_node, record + kOffloadNsSolicited, sizeof(e.solicited_node));
                NdisMoveMemory(e.targets, record + kOffloadNsTargets, sizeof(e.targets));
                return NDIS_STATUS_SUCCESS;
            }
            return NDIS_STATUS_RESOURCES;
        default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// Holds the adapter lock.
NDIS_STATUS pm_protocol_offload_remove(AdapterContext* ctx, ULONG offload_id) {
    for (ArpOffloadEntry& e : ctx->arp_offload_entries) {
        if (e.offload_id != offload_id) continue;
        e = ArpOffloadEntry{};
        if (ctx->arp_offload_entries[0].offload_id == 0 && ctx->arp_offload_entries[1].offload_id == 0) {
            ctx->pm_offload_enabled &= ~kOffloadArp;
        }
        return NDIS_STATUS_SUCCESS;
    }
    for (NsOffloadEntry& e : ctx->ns_offload_entries) {
        if (e.offload_id != offload_id) continue;
        e.offload_id = 0;
        NdisZeroMemory(e.targets, sizeof(e.targets));
        if (ctx->ns_offload_entries[0].offload_id == 0 && ctx->ns_offload_entries[1].offload_id == 0) {
            ctx->pm_offload_enabled &= ~kOffloadNs;
        }
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_INVALID_PARAMETER;
}

// Runs at DISPATCH_LEVEL; takes the adapter lock.
void power_transition_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    if (service_all_rings(ctx) != NDIS_STATUS_SUCCESS) {
        // Each waiter gives up after its own count of retries; then it goes on as if the rings were idle.
        bool give_up = false;
        if (ctx->reset_waiting && ++ctx->reset_drain_retries > kResetDrainRetries) give_up = true;
        if (pending_set_power(ctx) && ++ctx->power_drain_retries > kPowerDrainRetries) give_up = true;
        if (!give_up) {
            set_timer_ms(ctx, TIMER_POWER_TRANSITION, kRetryMs);
            return;
        }
    }
    NdisAcquireSpinLock(&ctx->adapter_lock);
    if (pending_set_power(ctx)) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        NDIS_HANDLE work_item = NdisAllocateIoWorkItem(ctx->adapter_handle);
        NdisAcquireSpinLock(&ctx->adapter_lock);
        if (work_item != nullptr) {
            NdisQueueIoWorkItem(work_item, set_power_complete_work, ctx);
        } else {
            set_timer_ms(ctx, TIMER_POWER_TRANSITION, kRetryMs);  // the chip sequence never runs at DISPATCH_LEVEL
        }
    }
    if (ctx->reset_waiting) {
        // The initialisation never runs here at DISPATCH_LEVEL: the link work item runs it.
        ctx->reset_waiting = 0;
        reset_complete_queue(ctx);
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
}

bool read_wake_packet(AdapterContext* ctx, std::span<UCHAR, WAKE_SAVED_PACKET_MAX> first_bytes,
                      std::span<UCHAR> packet, ULONG* packet_length, ULONG* pattern_index) {
    const ULONG descriptor = nic_mem_read(ctx, NIC_WAKE_PACKET);
    if ((descriptor >> 20) == WAKE_DESCRIPTOR_NO_PACKET) {
        ctx->wake_report = (descriptor & 0xF) == 2 ? kWakeReportNoPacketSecond : kWakeReportNoPacket;
        return false;
    }
    const ULONG length = descriptor & 0xFFF;  // with the frame check sequence
    ULONG address = descriptor >> 12;
    *pattern_index = nic_mem_read(ctx, NIC_WAKE_PATTERN_INDEX);
    if (address == 0) return false;
    // The length comes from the chip: a packet shorter than a header, or one the buffer cannot hold, is no packet.
    if (length < kFrameCheckBytes + kMinimumFrame || length - kFrameCheckBytes > packet.size()) return false;
    *packet_length = length - kFrameCheckBytes;
    ULONG position = 0;
    while (position < length) {
        for (ULONG word = 0; word < WAKE_PACKET_WORDS_PER_BLOCK && position < length; ++word, position += 4) {
            const ULONG value = nic_mem_read(ctx, address + 4 * word);
            for (ULONG b = 0; b < 4; ++b) {
                const auto byte = static_cast<UCHAR>(value >> (24 - 8 * b));
                if (position + b < packet.size()) packet[position + b] = byte;
                if (position + b < first_bytes.size()) first_bytes[position + b] = byte;
            }
        }
        address += WAKE_PACKET_BLOCK_BYTES;
    }
    return true;
}

// Holds the adapter lock or runs alone (the return to D0); before receive processing restarts.
void indicate_wake_reason(AdapterContext* ctx) {
    // An empty free list leaves nothing to carry the packet: the wake goes unreported.
    RxBuffer* buffer = rx_free_pop(ctx);
    if (buffer == nullptr) return;
    alignas(8) UCHAR indication[kWakeReasonBufferSize] = {};
    const std::span<UCHAR, WAKE_SAVED_PACKET_MAX> first_bytes(indication + kSavedPacketAt, WAKE_SAVED_PACKET_MAX);
    ULONG length = 0;
    ULONG index = 0;
    bool matched = false;
    if ((ctx->wake_enabled & kWakePattern) && buffer->virtual_address != nullptr &&
        read_wake_packet(ctx, first_bytes, std::span<UCHAR>(static_cast<UCHAR*>(buffer->virtual_address), buffer->size),
                         &length, &index) &&
        index < kPatternsInChip) {
        // Bytes after the packet (its check sequence) take no part in the match and are not indicated.
        for (ULONG i = length; i < WAKE_SAVED_PACKET_MAX; ++i) first_bytes[i] = 0;
        const WakePatternEntry& entry = ctx->wake_patterns[index];
        const ULONG mask_length =
            entry.mask_length < WAKE_PATTERN_MASK_MAX ? entry.mask_length : WAKE_PATTERN_MASK_MAX;
        matched = true;
        for (ULONG m = 0; m < mask_length && matched; ++m) {
            for (ULONG b = 0; b < 8; ++b) {
                if ((entry.mask[m] & (1u << b)) && first_bytes[8 * m + b] != entry.image[8 * m + b]) matched = false;
            }
        }
        if (matched) {
            const ULONG saved = length < WAKE_SAVED_PACKET_MAX ? length : WAKE_SAVED_PACKET_MAX;
            indication[0] = NDIS_OBJECT_TYPE_DEFAULT;
            indication[1] = 1;
            put_le16(indication, 2, kWakeReasonRecordSize);
            put_le32(indication, 8, kWakeReasonPacket);
            put_le32(indication, 12, kWakePacketAt);
            put_le32(indication, 16, kSavedPacketOffset + saved);
            UCHAR* packet_record = indication + kWakePacketAt;
            packet_record[0] = NDIS_OBJECT_TYPE_DEFAULT;
            packet_record[1] = 1;
            put_le16(packet_record, 2, kWakePacketRecordSize);
            put_le32(packet_record, 8, entry.pattern_id);
            put_le32(packet_record, 144, length);
            put_le32(packet_record, 148, saved);
            put_le32(packet_record, 152, kSavedPacketOffset);
            ctx->wake_report = kWakeReportPacket;
            indicate_status(ctx, NDIS_STATUS_PM_WAKE_REASON, indication, kSavedPacketAt + saved);
            buffer->drop = 0;
            buffer->received_length = length;
            buffer->rx_flags = 0;
            // A packet an earlier wake kept and no link-up consumed goes back first.
            if (ctx->held_wake_packet != nullptr) rx_free_push(ctx, ctx->held_wake_packet);
            ctx->held_wake_packet = buffer;
        }
    }
    if (!matched) rx_free_push(ctx, buffer);
}
