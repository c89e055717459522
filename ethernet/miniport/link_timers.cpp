// Link indications to NDIS, link events in the event log, the MAC statistics sums, and the timers that keep the
// link and the adapter healthy (watchdog, reset recovery, link poll, link indication, EEE, register restore).
#include "miniport/link_timers.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/nic_memory.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/event_log.h"
#include "miniport/interrupts.h"
#include "miniport/link_work.h"
#include "miniport/oid.h"
#include "miniport/receive.h"
#include "miniport/reset.h"
#include "miniport/send.h"
#include "platform/interlocked.h"
#include "platform/irql.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_status.h"
#include "platform/ndis_timer.h"
#include "platform/time.h"

namespace {

// watchdog_ticks counts up to 6 and is then set back to 0. The FAMILY_4 statistics fold and the
// management exchange run on that sixth tick, and the traffic check runs only on a tick that ends
// with the count at 0, so about once every six ticks.
constexpr ULONG kWatchdogTicksWrap = 6;
// The watchdog re-arms while link_down_ticks is at most 30 or ASF is on. On the 31st tick in a row
// with the link down and ASF off, it stops and clears watchdog_running.
constexpr ULONG kLinkDownTicksLimit = 30;
// Recovery finishes unconditionally once reset_recovery_ticks exceeds 55, whatever the link does.
constexpr ULONG kRecoveryTicksLimit = 55;
// The link has to be seen up on more than 5 consecutive recovery ticks before recovery ends.
// Families with no stable wait use a limit of 0, so one up tick is enough.
constexpr ULONG kRecoveryStableTicks = 5;
constexpr ULONG kLinkDetectTicksLong = 30;
// This limit is checked only when kw_LinkDetectTicks equals kLinkDetectTicksLong (30). It is
// compared with reset_recovery_elapsed_us, so the figure is 3.8 seconds.
constexpr ULONGLONG kLinkDetectLongUs = 3'800'000;
constexpr ULONG kTbiLinkPollMs = 1500;
// link_poll_timer pulses the port mode at most 4 times while a serdes link with automatic media
// stays down. A negative link_poll_count counts as a fresh start.
constexpr ULONG kSerdesPulseAttempts = 4;
constexpr ULONG kEeeTimerMs = 1000;
constexpr ULONG kDeferredWorkMs = 1;
constexpr ULONG kPortPulseUs = 40;
// This caps how many send rings the watchdog kicks, however many rings are in use.
constexpr ULONG kMaxWatchdogRings = 16;
// kRevision3001 and kRevision3003 bound the DMA status check inclusively against ctx->chip_rev_id.
constexpr ULONG kRevision3001 = 0x3001;
constexpr ULONG kRevision3003 = 0x3003;
// When this bit of kw_UserTaskOffloadCapDisable is set, large send is off and the read-DMA status
// register is not checked.
constexpr ULONG kLargeSendDisabled = 0x40;
// These are the counter indices handed to read_stat_counter for the transmit and receive octet
// samples of the traffic check.
constexpr ULONG kStatsCounterTxOctets = 0xf;
constexpr ULONG kStatsCounterRxOctets = 0xc;

// Management firmware commands in NIC memory.
constexpr ULONG kMgmtHeartbeat = 0x0e;
// This is the length word written along with the heartbeat command. The data word that follows is
// kw_KeepAliveInterval.
constexpr ULONG kMgmtHeartbeatLength = 4;

// EEE PHY sequence registers and values.
constexpr ULONG kPhyEeeShadow = 0x18;
// eee_phy_write uses these: it opens the shadow register with kPhyEeeOpen, writes the address and
// then the data, and closes the shadow register with kPhyEeeClose.
constexpr ULONG kPhyEeeAddress = 0x17;
constexpr ULONG kPhyEeeData = 0x15;
constexpr ULONG kPhyEeeOpen = 0x0c00;
constexpr ULONG kPhyEeeClose = 0x400;
// This bit of REG_EEE_LPI_CONTROL is set when the PHY's EEE resolution reads 2 or 4, and cleared
// otherwise.
constexpr ULONG kEeeLpiActive = 0x80;
// These are the transmit LPI values eee_phase_run writes to REG_EEE_TX_LPI for a 1000 Mb/s link
// and for a 100 Mb/s link.
constexpr ULONG kEeeTxLpiGig = 413;
constexpr ULONG kEeeTxLpi100 = 900;
// The MMD read sequence is as follows: select device 7 in PHY_MMD_CONTROL, write this address to
// PHY_MMD_DATA, write kMmdDevice7Data to control, then read PHY_MMD_DATA.
constexpr ULONG kMmdEeeResolution = 0x803e;
constexpr ULONG kMmdDevice7 = 7;
constexpr ULONG kMmdDevice7Data = 0x4007;

// The management event GUID {CD1B451D-4588-4841-AFEF-0CC35842A9D0}.
constexpr GUID kManagementEventGuid = {0xCD1B451D, 0x4588, 0x4841, {0xAF, 0xEF, 0x0C, 0xC3, 0x58, 0x42, 0xA9, 0xD0}};

// This value is also the number of MAC_STATS_REGISTERS entries that stats_index searches. Indices
// below it are read through that table.
constexpr ULONG kDiscardCounter = 28;   // index in mac_stats of the discard counter
// stats_fold folds every index above kDiscardCounter from REG_RX_ERRORS_EXTRA.
constexpr ULONG kExtraErrorCounter = 29;


bool eee_family(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK);
}

// A disconnect on these copper ports keeps the PHY as it is: EEE may have taken the link down.
ULONG eee_disconnect_flag(const AdapterContext* ctx) {
    // The result is 1 only when all four conditions hold: an EEE family, automatic media (type 0),
    // copper rather than serdes, and the EEE keyword on. indicate_media_state then skips its PHY
    // reset on a disconnect.
    return eee_family(ctx) && ctx->kw_RequestedMediaType == 0 && !ctx->serdes && keyword_enabled(ctx->kw_EEE) ? 1 : 0;
}

void receive_enable_update(AdapterContext* ctx) {
    // Receive is enabled only with the indicated link up and a non-zero packet filter.
    // reset_recovery_tick calls this under the adapter lock.
    shared_store(ctx->receive_enabled,
                 ctx->indicated_link_state == LINK_STATE_UP && ctx->ndis_packet_filter != 0 ? 1 : 0);
}

// The families whose link-poll timer fixes the PHY up and reads the fibre link itself.
bool link_poll_family(AdapterContext* ctx) {
    // For these families, link_poll_timer queues LINK_WORK_POLL_FIXUP, and tbi_link_poll may mark
    // the link up from the LED register or the BMSR.
    return family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
}

// The port-mode pulse: bits 2-3 of the MAC mode cleared for 40 us, then the shadow back.
void port_mode_pulse(AdapterContext* ctx) {
    // With phy_absent set the MAC mode is left untouched, so no pulse happens on these ports.
    if (ctx->phy_absent) return;
    // ctx->mac_mode itself is not changed, so the second write restores exactly the value the
    // register held before the pulse.
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode & ~MAC_MODE_PORT_MASK);
    NdisStallExecution(kPortPulseUs);
    reg_write(ctx, REG_MAC_MODE, ctx->mac_mode);
}

// The address goes in before the data, and the shadow register is reopened and closed around every
// single write.
void eee_phy_write(AdapterContext* ctx, ULONG address, ULONG data) {
    phy_write(ctx, kPhyEeeShadow, kPhyEeeOpen);
    phy_write(ctx, kPhyEeeAddress, address);
    phy_write(ctx, kPhyEeeData, data);
    phy_write(ctx, kPhyEeeShadow, kPhyEeeClose);
}

void mgmt_heartbeat(AdapterContext* ctx) {
    // All three NIC memory words are written before the pause bit is raised. The event register is
    // read first and ORed, so its other bits are kept.
    nic_mem_write(ctx, NIC_MANAGEMENT_COMMAND, kMgmtHeartbeat);
    nic_mem_write(ctx, NIC_MANAGEMENT_LENGTH, kMgmtHeartbeatLength);
    nic_mem_write(ctx, NIC_MANAGEMENT_DATA, ctx->kw_KeepAliveInterval);
    reg_write(ctx, REG_MANAGEMENT_EVENT, reg_read(ctx, REG_MANAGEMENT_EVENT) | MANAGEMENT_EVENT_PAUSE);
}

ULONG discard_read(AdapterContext* ctx) {
    // On VELKA, and on PIREL or DUNMO at revision 0, only a sticky discard flag is read instead of
    // a counter.
    const bool flag_only = chip_family(ctx) == FAMILY_VELKA ||
                           (family_in(ctx, FAMILY_PIREL, FAMILY_DUNMO) && chip_revision(ctx) == 0);
    if (!flag_only) return reg_read(ctx, REG_RX_DISCARDS);
    // When the flag is seen, it is written back and 1 is returned. For example, two watchdog folds
    // with the flag set each time add 2 to mac_stats[28].
    if ((reg_read(ctx, REG_RX_DISCARD_FLAG) & RX_DISCARD_FLAG_SEEN) == 0) return 0;
    reg_write(ctx, REG_RX_DISCARD_FLAG, RX_DISCARD_FLAG_SEEN);
    return 1;
}

// Each call adds one reading to the running sum in mac_stats[index]. Index 28 goes through
// discard_read, and 29 or higher goes through REG_RX_ERRORS_EXTRA.
void stats_fold(AdapterContext* ctx, ULONG index) {
    ULONG value = 0;
    if (index < kDiscardCounter) {
        value = reg_read(ctx, MAC_STATS_REGISTERS[index]);
    } else if (index == kDiscardCounter) {
        value = discard_read(ctx);
    } else {
        value = reg_read(ctx, REG_RX_ERRORS_EXTRA);
    }
    ctx->mac_stats[index] += value;
}

// This maps a register address back to its mac_stats index, for example REG_RX_ERRORS_EXTRA gives
// 29. An address that is neither in the first 28 table entries nor REG_RX_ERRORS_EXTRA yields
// kDiscardCounter, so folding it reads the discard counter.
ULONG stats_index(ULONG reg) {
    for (ULONG i = 0; i < kDiscardCounter; ++i) {
        if (MAC_STATS_REGISTERS[i] == reg) return i;
    }
    return reg == REG_RX_ERRORS_EXTRA ? kExtraErrorCounter : kDiscardCounter;
}

// Counter types of mac_stats_read_type and the registers each folds (0 ends a row; 1 is the discard counter).
constexpr ULONG kDiscard = 1;
// registers holds up to nine addresses. Unused slots are zero-initialised, and the first 0 ends
// the row. The value kDiscard stands for the discard counter rather than an address.
struct StatsType {
    ULONG type;
    ULONG registers[9];
};
// mac_stats_read_type uses only the first row whose type matches. The type 26 row fills all nine
// slots, so it ends at the array bound instead of at a 0. Types with no row, such as 2 or 11, fold
// nothing.
constexpr StatsType kStatsTypes[] = {
    {0, {0x86c, 0x870, 0x874}}, {1, {0x88c, 0x890, 0x894}}, {3, {0x8b0, 0x8b8, 0x8b4}}, {4, {0x898}},
    {5, {0x89c}},  {6, {0x81c}},  {7, {0x820}},  {8, {0x824}},  {9, {0x82c}},  {10, {kDiscard}},
    {12, {0x86c}}, {13, {0x870}}, {14, {0x874}}, {15, {0x88c}}, {16, {0x890}}, {17, {0x894}},
    {18, {0x224c}}, {19, {0x830}}, {20, {0x8b0}}, {21, {0x8b8}}, {22, {0x8b4}}, {23, {0x888}},
    {24, {0x800}}, {25, {0x880}},
    {26, {0x808, 0x80c, 0x810, 0x818, 0x8a0, 0x8a4, 0x8a8, 0x8ac, 0x2254}},
};

// The link query parked in a slot, taken out of it (a slot only ever holds one of the two link queries). Called under
// the adapter lock.
NDIS_OID_REQUEST* take_held_link_query(NDIS_OID_REQUEST** slot) {
    // The slot is emptied only for OID_GEN_LINK_SPEED or OID_GEN_MEDIA_CONNECT_STATUS. Any other
    // parked request stays in its slot, and nullptr is returned for it.
    NDIS_OID_REQUEST* held = *slot;
    if (held == nullptr) return nullptr;
    const NDIS_OID oid = held->DATA.QUERY_INFORMATION.Oid;
    if (oid != OID_GEN_LINK_SPEED && oid != OID_GEN_MEDIA_CONNECT_STATUS) return nullptr;
    *slot = nullptr;
    return held;
}

}  // namespace

// A timer that was never created makes this a no-op. The negative due time is relative and in 100
// ns units, so 1500 ms becomes -15,000,000. A period of 0 makes the timer one-shot.
void set_timer_ms(AdapterContext* ctx, AdapterTimer timer, ULONG milliseconds) {
    if (ctx->timers[timer] == nullptr) return;
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    NdisSetTimerObject(ctx->timers[timer], due, 0, nullptr);
}

void arm_reset_timer(AdapterContext* ctx) {
    // While recovery is armed, further calls change nothing. Counters, receive and reset_pending
    // are set before the first tick can run.
    if (shared_load(ctx->reset_recovery_armed)) return;
    ctx->reset_recovery_link_up_ticks = 0;
    ctx->reset_recovery_ticks = 0;
    // Receive stays off for the whole recovery. reset_recovery_tick turns it back on through
    // receive_enable_update when it finishes.
    shared_store(ctx->receive_enabled, 0);
    shared_store(ctx->reset_recovery_armed, 1);
    ctx->reset_pending = 1;
    set_timer_ms(ctx, TIMER_RESET_RECOVERY, RESET_RECOVERY_INTERVAL_MS);
}

void link_state_indication_reset(AdapterContext* ctx) {
    // After this reset, the next indicate_link_state call reports, unless fill_link_state also
    // returns all-unknown fields with zero auto-negotiation flags.
    ctx->last_link_state.connect_state = MediaConnectStateUnknown;
    ctx->last_link_state.duplex = MediaDuplexStateUnknown;
    ctx->last_link_state.xmit_speed = NDIS_LINK_SPEED_UNKNOWN;
    ctx->last_link_state.rcv_speed = NDIS_LINK_SPEED_UNKNOWN;
    ctx->last_link_state.pause_functions = NdisPauseFunctionsUnknown;
    ctx->last_link_state.auto_negotiation_flags = 0;
}

// ---- Indications ----

void indicate_status(AdapterContext* ctx, NDIS_STATUS code, PVOID buffer, ULONG size, const GUID* guid) {
    // When guid is null, the Guid field stays zero-filled from the value initialisation.
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = ctx->adapter_handle;
    indication.PortNumber = ctx->port_number;
    indication.StatusCode = code;
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = size;
    if (guid != nullptr) indication.Guid = *guid;
    NdisMIndicateStatusEx(ctx->adapter_handle, &indication);
}

void indicate_link_state(AdapterContext* ctx) {
    // While suppression is set, neither the link state nor a held wake packet goes up.
    // reset_recovery_tick clears it just before its final indication.
    if (ctx->link_indication_suppress) return;
    NDIS_LINK_STATE state{};
    fill_link_state(ctx, &state);
    IndicatedLinkState& last = ctx->last_link_state;
    // Only a change in at least one of the six fields is indicated, so repeated calls with the
    // same state send nothing new.
    const bool changed = last.connect_state != state.MediaConnectState || last.duplex != state.MediaDuplexState ||
                         last.xmit_speed != state.XmitLinkSpeed || last.rcv_speed != state.RcvLinkSpeed ||
                         last.pause_functions != state.PauseFunctions ||
                         last.auto_negotiation_flags != state.AutoNegotiationFlags;
    if (changed) {
        last = {state.MediaConnectState, state.MediaDuplexState, state.XmitLinkSpeed, state.RcvLinkSpeed,
                state.PauseFunctions, state.AutoNegotiationFlags};
        indicate_status(ctx, NDIS_STATUS_LINK_STATE, &state, NDIS_SIZEOF_LINK_STATE_REVISION_1);
    }
    // The wake packet the return to D0 kept goes up once the link is back, at DISPATCH_LEVEL as its flags say (the
    // link work item runs below it).
    if (state.MediaConnectState == MediaConnectStateConnected && ctx->held_wake_packet != nullptr) {
        KIRQL old_irql = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        RxBuffer* buffer = ctx->held_wake_packet;
        // The pointer is cleared before the indication, so the packet can go up at most once.
        ctx->held_wake_packet = nullptr;
        NET_BUFFER_LIST* nbl = rx_nbl_prepare(ctx, buffer);
        if (nbl != nullptr) {
            // With NDIS_RECEIVE_FLAGS_RESOURCES, ownership comes back when the call returns. That
            // is why the buffer can go back to the free list right afterwards, whether or not an
            // NBL was prepared.
            NdisMIndicateReceiveNetBufferLists(ctx->adapter_handle, nbl, ctx->port_number, 1,
                                               NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
        }
        rx_free_push(ctx, buffer);
        KeLowerIrql(old_irql);
    }
}

void indicate_media_state(AdapterContext* ctx, NDIS_STATUS status, ULONG eee_flag) {
    if (ctx->phy_absent) return;
    // The status code only chooses whether the disconnect path runs. The contents of the
    // indication come from fill_link_state.
    if (asf_on(ctx)) send_phy_snapshot(ctx);
    if (status == NDIS_STATUS_MEDIA_DISCONNECT && !ctx->diagnostic_mode &&
        ctx->kw_RequestedMediaType != MEDIA_LOOPBACK && eee_flag == 0) {
        // Below DISPATCH_LEVEL, the PHY reset and link set-up run right here. At DISPATCH_LEVEL or
        // above, they are handed to the link work item.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            phy_reset(ctx);
            link_setup_dispatch(ctx);
        } else {
            link_work_request(ctx, LINK_WORK_PHY_RESET);
        }
    }
    indicate_link_state(ctx);
    // After the indication, a link that is down gets phy_link_fixup, and any other state sets the
    // DMA mode for the link.
    if (ctx->link_state.state == LINK_STATE_DOWN) {
        phy_link_fixup(ctx);
    } else {
        dma_mode_on_link(ctx);
    }
}

void log_link_event(AdapterContext* ctx) {
    // Diagnostic mode, loopback speed 1 and both loopback media types write no link event at all.
    if (ctx->diagnostic_mode || ctx->loopback_speed == 1 || ctx->kw_RequestedMediaType == MEDIA_LOOPBACK ||
        ctx->kw_RequestedMediaType == MEDIA_LOOPBACK_REPORT) {
        return;
    }
    if (ctx->indicated_link_state == LINK_STATE_UP) {
        if (ctx->kw_LogLevelInfo == 1) {
            const bool full = ctx->link_state.duplex == LINK_DUPLEX_FULL;
            // EVENT_LINK_UP is kept for a speed outside 10, 100 and 1000. For example, 100 Mb/s
            // with LINK_DUPLEX_FULL logs EVENT_LINK_100_FULL.
            ULONG id = EVENT_LINK_UP;
            switch (ctx->indicated_speed) {
                case LINK_SPEED_10: id = full ? EVENT_LINK_10_FULL : EVENT_LINK_10_HALF; break;
                case LINK_SPEED_100: id = full ? EVENT_LINK_100_FULL : EVENT_LINK_100_HALF; break;
                case LINK_SPEED_1000: id = full ? EVENT_LINK_1000_FULL : EVENT_LINK_1000_HALF; break;
                default: break;
            }
            NdisWriteErrorLogEntry(ctx->adapter_handle, id, 0);
        }
        ULONG status = 0;
        // Families 7 and C skip the PHY_EXT_STATUS read. Elsewhere, a successful read with bit
        // 0x4000 set logs EVENT_DOWNSHIFT.
        if (!family_in(ctx, FAMILY_7, FAMILY_C) && phy_read(ctx, PHY_EXT_STATUS, &status) == PHY_ACCESS_OK &&
            (status & 0x4000) != 0) {
            NdisWriteErrorLogEntry(ctx->adapter_handle, EVENT_DOWNSHIFT, 0);
        }
    } else if (ctx->kw_LogLevelWarn == 1) {
        NdisWriteErrorLogEntry(ctx->adapter_handle, EVENT_LINK_DOWN, 0);
    }
}

// ---- Statistics ----

void mac_stats_read_all(AdapterContext* ctx) {
    // Statistics are read only while the link is up. The reads are bracketed by the APD override
    // begin and end calls.
    if (ctx->link_state.state != LINK_STATE_UP) return;
    phy_apd_override_begin(ctx);
    for (ULONG i = 0; i < MAC_STATS_COUNT; ++i) stats_fold(ctx, i);
    phy_apd_override_end(ctx);
}

void mac_stats_read_type(AdapterContext* ctx, ULONG type) {
    if (ctx->link_state.state != LINK_STATE_UP) return;
    // Type 5 is folded only on families 0, 1 and 7. On other families it returns without reading
    // anything.
    if (type == 5 && !family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_7)) return;
    for (const StatsType& row : kStatsTypes) {
        if (row.type != type) continue;
        phy_apd_override_begin(ctx);
        for (ULONG reg : row.registers) {
            if (reg == 0) break;
            // For example, type 3 folds 0x8b0, 0x8b8 and 0x8b4 through stats_index, while type 10
            // folds the discard counter through discard_read.
            stats_fold(ctx, reg == kDiscard ? kDiscardCounter : stats_index(reg));
        }
        phy_apd_override_end(ctx);
        return;
    }
}

// ---- Timers ----

void link_indication_timer(PVOID, PVOID context, PVOID, PVOID) {
    // The timer only queues LINK_WORK_INDICATION. link_indication_run does the work on the link
    // work item.
    link_work_request(static_cast<AdapterContext*>(context), LINK_WORK_INDICATION);
}

void link_indication_run(AdapterContext* ctx) {
    // The indicated fields are copied first, because the receive-enable decision and
    // log_link_event both read them.
    ctx->indicated_link_state = ctx->link_state.state;
    ctx->indicated_speed = ctx->link_state.speed;
    // While a reset completion is pending, nothing is indicated to NDIS here; reset_recovery_tick
    // does that when it ends. The event log entry is still written.
    if (!ctx->reset_completion_pending) {
        if (ctx->indicated_link_state == LINK_STATE_UP) {
            indicate_media_state(ctx, NDIS_STATUS_MEDIA_CONNECT, 0);
            NdisAcquireSpinLock(&ctx->adapter_lock);
            // Receive is turned on under the adapter lock, and only when a packet filter is set.
            if (ctx->ndis_packet_filter != 0) shared_store(ctx->receive_enabled, 1);
            NdisReleaseSpinLock(&ctx->adapter_lock);
        } else {
            // Receive is turned off before the disconnect indication.
            shared_store(ctx->receive_enabled, 0);
            indicate_media_state(ctx, NDIS_STATUS_MEDIA_DISCONNECT, eee_disconnect_flag(ctx));
        }
    }
    if (ctx->kw_IsWin9x == 0) log_link_event(ctx);
    // link_indication_pending is cleared only after the indication and the event log entry are
    // done.
    shared_store(ctx->link_indication_pending, 0);
}

void reset_recovery_timer(PVOID, PVOID context, PVOID, PVOID) {
    link_work_request(static_cast<AdapterContext*>(context), LINK_WORK_RECOVERY_TICK);
}

namespace {

// Answers the link queries taken out of their slots, each once, as their path would answer them now. Runs at PASSIVE
// or DISPATCH level with no lock held.
void answer_held_link_queries(AdapterContext* ctx, NDIS_OID_REQUEST* held, NDIS_OID_REQUEST* held_direct) {
    if (held != nullptr) {
        // The request goes through its own path again. If that path pends it, that path completes
        // it; otherwise it is completed here with the returned status.
        const NDIS_STATUS status = miniport_oid_request(ctx, held);
        if (status != NDIS_STATUS_PENDING) NdisMOidRequestComplete(ctx->adapter_handle, held, status);
    }
    if (held_direct != nullptr) {
        const NDIS_STATUS status = miniport_direct_oid_request(ctx, held_direct);
        if (status != NDIS_STATUS_PENDING) NdisMOidRequestComplete(ctx->adapter_handle, held_direct, status);
    }
}

// Clears the armed byte and empties the slots in one locked section: a query parked before it is answered here, one
// that comes after it is answered at once. Called under the adapter lock.
void recovery_disarm(AdapterContext* ctx, NDIS_OID_REQUEST** held, NDIS_OID_REQUEST** held_direct) {
    // The armed byte is cleared in the same locked section that empties both slots.
    shared_store(ctx->reset_recovery_armed, 0);
    *held = take_held_link_query(&ctx->held_oid_request);
    *held_direct = take_held_link_query(&ctx->held_direct_oid_request);
}

}  // namespace

void reset_recovery_end(AdapterContext* ctx) {
    NDIS_OID_REQUEST* held = nullptr;
    NDIS_OID_REQUEST* held_direct = nullptr;
    // The slots are emptied under the lock, but the parked queries are answered only after the
    // lock is released.
    NdisAcquireSpinLock(&ctx->adapter_lock);
    recovery_disarm(ctx, &held, &held_direct);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    answer_held_link_queries(ctx, held, held_direct);
}

// Runs at PASSIVE_LEVEL on the link work item; takes the adapter lock (released for the link set-up and the
// completions).
void reset_recovery_tick(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // With the power state not 1, recovery ends: parked queries are answered, but no reset
    // completion is sent and the timer is not re-armed.
    if (ctx->device_power_state != 1) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        reset_recovery_end(ctx);
        return;
    }
    if (asf_on(ctx)) mgmt_heartbeat(ctx);
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    // The start time is taken on tick 0. The system time is in 100 ns units, so dividing by 10
    // gives microseconds; 38,000,010 units later makes 3,800,001 us, which is past
    // kLinkDetectLongUs.
    if (ctx->reset_recovery_ticks == 0) ctx->reset_recovery_start = now.QuadPart;
    ctx->reset_recovery_elapsed_us = static_cast<ULONGLONG>(now.QuadPart - ctx->reset_recovery_start) / 10;

    const bool no_stable_wait = family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) ||
                                chip_is_newer_gen(ctx);
    const ULONG stable_limit = no_stable_wait ? 0 : kRecoveryStableTicks;
    // With the RSS-or-VMQ preference and VMQ on, and the link still unknown exactly at tick
    // kw_LinkDetectTicks, link set-up runs once more with the lock dropped around it.
    if (keyword_enabled(ctx->kw_RssOrVmqPreference) && keyword_enabled(ctx->kw_VMQ) &&
        ctx->indicated_link_state == LINK_STATE_UNKNOWN && ctx->reset_recovery_ticks == ctx->kw_LinkDetectTicks) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        link_setup_dispatch(ctx);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    }
    // Recovery finishes on any of four conditions: no PHY signal after the link-detect ticks, the
    // long time limit passed, enough consecutive up ticks, or more than 55 ticks.
    const bool finished =
        (ctx->reset_recovery_ticks > ctx->kw_LinkDetectTicks && !phy_signal_present(ctx)) ||
        (ctx->kw_LinkDetectTicks == kLinkDetectTicksLong && ctx->reset_recovery_elapsed_us > kLinkDetectLongUs) ||
        ctx->reset_recovery_link_up_ticks > stable_limit || ctx->reset_recovery_ticks > kRecoveryTicksLimit;
    if (!finished) {
        if (ctx->link_state.state == LINK_STATE_UP) {
            // link_up_ticks is tested before it is incremented. With a limit of 5, the tick after
            // the sixth up tick in a row finishes recovery.
            ++ctx->reset_recovery_link_up_ticks;
        } else {
            ctx->reset_recovery_link_up_ticks = 0;
        }
        ++ctx->reset_recovery_ticks;
        // When the stop flag is set, the timer is not re-armed, and recovery ends after the lock
        // is released.
        const bool stopped = shared_load(ctx->reset_recovery_stop) != 0;
        if (!stopped) set_timer_ms(ctx, TIMER_RESET_RECOVERY, RESET_RECOVERY_INTERVAL_MS);
        NdisReleaseSpinLock(&ctx->adapter_lock);
        if (stopped) reset_recovery_end(ctx);
        return;
    }

    // mgmt_exchange_enabled is 0 only before the first finished recovery, so the link event is
    // logged after that first one only.
    const bool first = ctx->mgmt_exchange_enabled == 0;
    ctx->mgmt_exchange_enabled = 1;
    if (ctx->reset_completion_pending) {
        ctx->reset_completion_pending = 0;
        // The pending pause or restart is completed under the lock. NdisMResetComplete is called
        // with the lock dropped and then retaken.
        complete_pending_pause_restart(ctx);
        NdisReleaseSpinLock(&ctx->adapter_lock);
        NdisMResetComplete(ctx->adapter_handle, NDIS_STATUS_SUCCESS, FALSE);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    }
    ctx->reset_pending = 0;
    ctx->last_media_status = NDIS_STATUS_MEDIA_CONNECT;
    // A link still unknown at the end gets phy_link_fixup and is recorded as disconnected.
    if (ctx->indicated_link_state == LINK_STATE_UNKNOWN) {
        phy_link_fixup(ctx);
        ctx->last_media_status = NDIS_STATUS_MEDIA_DISCONNECT;
    }
    receive_enable_update(ctx);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    // Suppression is cleared only after the lock is released, so the indication below gets through
    // indicate_link_state.
    ctx->link_indication_suppress = 0;
    // With the EEE flag set, a disconnect is indicated without a PHY reset. Otherwise
    // LINK_SPEED_CHANGE is passed, which never takes the disconnect branch.
    if (eee_disconnect_flag(ctx)) {
        indicate_media_state(ctx, NDIS_STATUS_MEDIA_DISCONNECT, 1);
    } else {
        indicate_media_state(ctx, NDIS_STATUS_LINK_SPEED_CHANGE, 0);
    }
    // The parked queries are taken with the armed byte cleared, after the indication: one that the indication's
    // receivers issued meanwhile was parked too and is answered with them.
    reset_recovery_end(ctx);
    if (first && ctx->kw_IsWin9x == 0) log_link_event(ctx);
}

void watchdog_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    // After surprise removal, or with a power state other than 1, the watchdog returns without
    // re-arming, so it stops.
    if (shared_load(ctx->surprise_removed) || ctx->device_power_state != 1) return;

    // Kick the send queues.
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_RESETTING) {
        ULONG rings = 1;
        if (ctx->multiple_send_rings) {
            // With RSS on, the smaller of kw_NumRssQueues and the rings in use is taken, capped at
            // 16. For example, 4 RSS queues with 8 rings in use kicks rings 0 to 3.
            rings = ctx->rss_on && ctx->kw_NumRssQueues < send_rings_in_use(ctx) ? ctx->kw_NumRssQueues
                                                                                 : send_rings_in_use(ctx);
        }
        for (ULONG ring = 0; ring < rings && ring < kMaxWatchdogRings; ++ring) send_queue_process(ctx, ring, nullptr);
    }

    // A management event the DPC saw.
    if (ctx->mgmt_event_pending) {
        // The DPC sets mgmt_event_pending. The indication carries only the GUID and no buffer.
        indicate_status(ctx, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION_EX, nullptr, 0, &kManagementEventGuid);
        ctx->mgmt_event_pending = 0;
    }

    // Ticks, statistics, the management exchange and the DMA-error check.
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ++ctx->watchdog_ticks;
    // On FAMILY_4, all MAC statistics are folded on every sixth tick.
    if (ctx->watchdog_ticks >= kWatchdogTicksWrap && chip_family(ctx) == FAMILY_4) {
        mac_stats_read_all(ctx);
        ctx->watchdog_ticks = 0;
    }
    if (ctx->mgmt_exchange_enabled && shared_load(ctx->AdapterState) == ADAPTER_STATE_RUNNING &&
        ctx->watchdog_ticks >= kWatchdogTicksWrap && ctx->mgmt_records_found && chip_is_multi_function(ctx)) {
        mproc_periodic_exchange(ctx);
        ctx->watchdog_ticks = 0;
    }
    // This wraps the count when neither the statistics fold nor the management exchange reset it.
    if (ctx->watchdog_ticks >= kWatchdogTicksWrap) ctx->watchdog_ticks = 0;
    if (chip_family(ctx) == FAMILY_3) {
        TxRingState& rs = ctx->tx_rings[0];
        // The compare-exchange takes the ring only when busy is 0. A busy ring is skipped on this
        // tick.
        if (InterlockedCompareExchange(&rs.busy, 1, 0) == 0) {
            // The producer mailbox is written only when its value changed since the last write.
            if (rs.producer != ctx->tx_last_mailbox_value) {
                reg_write(ctx, REG_SEND_PRODUCER_0, rs.producer);
                ctx->tx_last_mailbox_value = rs.producer;
            }
            InterlockedDecrement(&rs.busy);
            // send_queue_process runs for ring 0 with the adapter lock dropped and then retaken.
            NdisReleaseSpinLock(&ctx->adapter_lock);
            send_queue_process(ctx, 0, nullptr);
            NdisAcquireSpinLock(&ctx->adapter_lock);
        }
    }
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RUNNING) {
        // The hardware initialisation that clears a DMA error does not fit a DISPATCH stretch: the next
        // check-for-hang asks NDIS for the reset that runs it.
        if (!keyword_enabled(ctx->kw_EnableRecovery) && ctx->chip_rev_id >= kRevision3001 &&
            ctx->chip_rev_id <= kRevision3003) {
            const bool large_send = (ctx->kw_UserTaskOffloadCapDisable & kLargeSendDisabled) == 0;
            if ((large_send && reg_read(ctx, REG_READ_DMA_STATUS) != 0) ||
                (ctx->kw_DisableMavetDmaWWorkaround == 0 && reg_read(ctx, REG_WRITE_DMA_STATUS) != 0)) {
                ctx->dma_error_pending = 1;
            }
        }
        if (!keyword_enabled(ctx->kw_UseTaggedStatus)) {
            // Without tagged status, the coalescing enable bit is written again on every tick.
            reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | HOST_COALESCING_ENABLE);
        }
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);

    // Moderation, the link-down count and the next tick.
    if (!shared_load(ctx->watchdog_stop)) {
        NdisAcquireSpinLock(&ctx->coalescing_lock);
        // Adaptive moderation runs under the coalescing lock and is given the tick interval
        // kw_GenTimeoutMs.
        if (keyword_enabled(ctx->kw_InterruptModeration)) adaptive_moderation_run(ctx, ctx->kw_GenTimeoutMs);
        NdisReleaseSpinLock(&ctx->coalescing_lock);
        if (ctx->link_state.state == LINK_STATE_UP) {
            ctx->link_down_ticks = 0;
        } else {
            ++ctx->link_down_ticks;
        }
        // "GenTimeoutMs" 0 turns the watchdog off: a tick due at once again would never let the clock move.
        if ((ctx->link_down_ticks <= kLinkDownTicksLimit || asf_on(ctx)) && ctx->kw_GenTimeoutMs != 0) {
            set_timer_ms(ctx, TIMER_WATCHDOG, ctx->kw_GenTimeoutMs);
        } else {
            ctx->watchdog_running = 0;
        }
    }

    // The traffic check that falls back from a renegotiated link.
    if (keyword_enabled(ctx->kw_CQ39763) && ctx->cq39763_armed && ctx->watchdog_ticks == 0) {
        ULONG64 tx = 0;
        ULONG64 rx = 0;
        read_stat_counter(ctx, kStatsCounterTxOctets, &tx);
        read_stat_counter(ctx, kStatsCounterRxOctets, &rx);
        // The subtraction is unsigned on samples from the previous check. For example, with a
        // threshold of 1000, growth of 400 transmit and 200 receive octets triggers the fallback.
        if (tx - ctx->cq39763_samples[0] < ctx->kw_CQ39763Threshold &&
            rx - ctx->cq39763_samples[1] < ctx->kw_CQ39763Threshold) {
            // The fallback disarms the check and keeps the old samples. With reverse_autoneg set
            // to 1, it checks reverse autonegotiation; otherwise it queues a PHY reset.
            ctx->cq39763_armed = 0;
            ctx->reverse_autoneg_state = REVERSE_IDLE;
            if (ctx->reverse_autoneg == 1) {
                reverse_autoneg_check(ctx);
                if (ctx->reverse_autoneg_state != REVERSE_IDLE && ctx->reverse_autoneg_state != REVERSE_SETTLED) {
                    // The deferred-work timer is armed 1 ms out only while reverse autonegotiation
                    // is neither idle nor settled.
                    set_timer_ms(ctx, TIMER_DEFERRED_WORK, kDeferredWorkMs);
                }
            } else {
                link_work_request(ctx, LINK_WORK_PHY_RESET);
            }
        } else {
            ctx->cq39763_samples[0] = tx;
            ctx->cq39763_samples[1] = rx;
        }
    }
}

// Runs at PASSIVE_LEVEL in the link work item.
bool tbi_link_poll(AdapterContext* ctx) {
    if (link_poll_family(ctx)) {
        bool up = false;
        if (keyword_enabled(ctx->kw_PollTbiLinkForLOM)) {
            up = (reg_read(ctx, REG_LED_CONTROL) & 0x80) != 0;
        } else {
            ULONG bmsr = 0;
            // The BMSR is read twice, because its link bit latches a drop until it is read. Both
            // reads have to succeed.
            up = phy_read(ctx, PHY_BMSR, &bmsr) == PHY_ACCESS_OK && phy_read(ctx, PHY_BMSR, &bmsr) == PHY_ACCESS_OK &&
                 (bmsr & BMSR_LINK) != 0;
        }
        // This poll can mark the link up, but it never marks it down.
        if (up) ctx->link_state.state = ctx->indicated_link_state = LINK_STATE_UP;
    }
    const ULONG status = reg_read(ctx, REG_MAC_STATUS);
    bool setup = false;
    // The result is true when link set-up is called for. With the link up, that means a
    // link-change bit or the FAMILY_2 signal case. With the link down, it means PCS sync or a
    // FAMILY_2 signal.
    if (ctx->link_state.state == LINK_STATE_UP) {
        if (status & MAC_STATUS_LINK_CHANGED) {
            port_mode_pulse(ctx);
            setup = true;
        } else if (chip_family(ctx) == FAMILY_2 && (status & MAC_STATUS_SIGNAL_DETECTED) &&
                   (reg_read(ctx, REG_SERDES_STATUS) & 0x2) == 0 && ctx->link_renegotiate == 0 &&
                   ctx->kw_RequestedMediaType != MEDIA_LOOPBACK_REPORT) {
            setup = true;
        }
    } else {
        if (status & MAC_STATUS_PCS_SYNCED) {
            port_mode_pulse(ctx);
            setup = true;
        }
        if (chip_family(ctx) == FAMILY_2 && (status & MAC_STATUS_SIGNAL_DETECTED)) setup = true;
    }
    return setup;
}

// Runs at DISPATCH_LEVEL; takes the adapter lock.
void link_poll_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // The timer does nothing unless the adapter is running. It re-arms only in the firmware
    // set-up, TBI poll and forced-media serdes branches.
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_RUNNING) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return;
    }
    // Its PHY reads and writes would keep the timer for some 350 us: the link work item runs it.
    if (link_poll_family(ctx)) link_work_request(ctx, LINK_WORK_POLL_FIXUP);
    if (keyword_enabled(ctx->kw_TbiSetupInFw)) {
        link_work_request(ctx, LINK_WORK_SETUP);
        if (!shared_load(ctx->link_poll_stop)) set_timer_ms(ctx, TIMER_LINK_POLL, LINK_POLL_MS);
    } else if (keyword_enabled(ctx->kw_PollTbiLink)) {
        // Its PHY reads would keep the timer for some 140 us: the link work item runs the check.
        link_work_request(ctx, LINK_WORK_TBI_POLL);
        if (!shared_load(ctx->link_poll_stop)) set_timer_ms(ctx, TIMER_LINK_POLL, kTbiLinkPollMs);
    } else if (ctx->kw_RequestedMediaType != 0) {
        if (ctx->serdes) {
            const bool synced = (reg_read(ctx, REG_MAC_STATUS) & MAC_STATUS_PCS_SYNCED) != 0;
            // A set-up is queued when PCS sync and the recorded link state disagree.
            if (synced != (ctx->link_state.state == LINK_STATE_UP)) link_work_request(ctx, LINK_WORK_SETUP);
            if (!shared_load(ctx->link_poll_stop)) set_timer_ms(ctx, TIMER_LINK_POLL, kTbiLinkPollMs);
        }
    } else if (ctx->serdes && ctx->link_state.state != LINK_STATE_UP &&
               (ctx->link_poll_count < 0 || static_cast<ULONG>(ctx->link_poll_count) < kSerdesPulseAttempts)) {
        const ULONG status = reg_read(ctx, REG_MAC_STATUS);
        if (status & MAC_STATUS_PCS_SYNCED) {
            // The status word just read is written back before the pulse.
            reg_write(ctx, REG_MAC_STATUS, status);
            port_mode_pulse(ctx);
            // Either way this gives four pulses: from a negative count it goes 1, 2, 3, 4, and
            // from 0 it goes 1, 2, 3, 4.
            ctx->link_poll_count = ctx->link_poll_count < 0 ? 1 : ctx->link_poll_count + 1;
        }
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
}

void eee_timer(PVOID, PVOID context, PVOID, PVOID) {
    // The timer only queues LINK_WORK_EEE. eee_phase_run does the PHY work on the link work item.
    link_work_request(static_cast<AdapterContext*>(context), LINK_WORK_EEE);
}

void eee_phase_run(AdapterContext* ctx) {
    // A link that is not up drops any deferred phase, and the EEE timer is not re-armed.
    if (ctx->link_state.state != LINK_STATE_UP) {
        ctx->eee_deferred = 0;
        return;
    }
    // The deferred phase writes the sequence, sets the LPI timer value for the speed, and arms a 1
    // s timer. When that timer fires, eee_deferred is 0, so the resolution phase runs.
    if (ctx->eee_deferred) {
        ctx->eee_deferred = 0;
        eee_phy_write(ctx, 0x1a, 3);
        const bool automatic = ctx->kw_RequestedMediaType == 0;
        if (!ctx->serdes && !ctx->diagnostic_mode && automatic && keyword_enabled(ctx->kw_EEE)) {
            const bool velka_a0 = chip_family(ctx) == FAMILY_VELKA && chip_revision(ctx) == 0;
            if (ctx->link_state.speed == LINK_SPEED_1000) {
                ULONG gig_status = 0;
                if (phy_read(ctx, PHY_GIG_STATUS, &gig_status) != PHY_ACCESS_OK) gig_status = 0;
                // On VELKA revision 0, bits 0x7000 of PHY_GIG_STATUS pick between the two sequence
                // writes. A failed read counts as 0 and matches neither.
                if (velka_a0 && (gig_status & 0x7000) == 0x7000) {
                    eee_phy_write(ctx, 0xfff, 0x2000);
                } else if (velka_a0 && (gig_status & 0x7000) == 0x3000) {
                    eee_phy_write(ctx, 0xfff, 0);
                }
                reg_write(ctx, REG_EEE_TX_LPI, kEeeTxLpiGig);
                set_timer_ms(ctx, TIMER_EEE, kEeeTimerMs);
                return;
            }
            if (ctx->link_state.speed == LINK_SPEED_100) {
                if (velka_a0) eee_phy_write(ctx, 0xfff, 0);
                reg_write(ctx, REG_EEE_TX_LPI, kEeeTxLpi100);
                set_timer_ms(ctx, TIMER_EEE, kEeeTimerMs);
                return;
            }
        }
        // For 10 Mb/s, serdes, diagnostic mode, forced media or EEE off, the LPI bit is cleared
        // and no timer is armed.
        reg_write(ctx, REG_EEE_LPI_CONTROL, reg_read(ctx, REG_EEE_LPI_CONTROL) & ~kEeeLpiActive);
        return;
    }
    ULONG resolution = 0;
    phy_write(ctx, PHY_MMD_CONTROL, kMmdDevice7);
    phy_write(ctx, PHY_MMD_DATA, kMmdEeeResolution);
    phy_write(ctx, PHY_MMD_CONTROL, kMmdDevice7Data);
    if (phy_read(ctx, PHY_MMD_DATA, &resolution) != PHY_ACCESS_OK) resolution = 0;
    // A resolution of 2 or 4 marks EEE active. Any other value, or a failed read (taken as 0),
    // clears it.
    if (resolution == 2 || resolution == 4) {
        ctx->eee_active = 1;
        reg_write(ctx, REG_EEE_LPI_CONTROL, reg_read(ctx, REG_EEE_LPI_CONTROL) | kEeeLpiActive);
    } else {
        ctx->eee_active = 0;
        reg_write(ctx, REG_EEE_LPI_CONTROL, reg_read(ctx, REG_EEE_LPI_CONTROL) & ~kEeeLpiActive);
        if (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_RUVIK)) eee_phy_write(ctx, 0x1a, 0);
    }
}

void register_restore_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    // The restore runs only when pending is set, and pending is cleared after l1_debounce_restore
    // returns.
    if (!ctx->l1_restore_pending) return;
    l1_debounce_restore(ctx);
    ctx->l1_restore_pending = 0;
}
