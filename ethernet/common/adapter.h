// The adapter record shared by subsystems 5 and 6, its state word, and the records of acquired resources.
#pragma once

#include "common/chip_fields.h"
#include "common/private_fields.h"
#include "common/registry_settings.h"
#include "common/rx_buffers.h"
#include "common/send_queue.h"
#include "common/power_records.h"
#include "platform/dma.h"
#include "platform/event.h"
#include "platform/interrupt.h"
#include "platform/list_entry.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_status.h"
#include "platform/spinlock.h"

struct AddDeviceContext;

// AdapterState values.

constexpr ULONG ADAPTER_STATE_RUNNING = 0;
constexpr ULONG ADAPTER_STATE_DIAGNOSTIC = 5;
constexpr ULONG ADAPTER_STATE_ENTERING_LOW_POWER = 7;
constexpr ULONG ADAPTER_STATE_POWERED_DOWN = 8;
constexpr ULONG ADAPTER_STATE_PAUSED = 9;
constexpr ULONG ADAPTER_STATE_PAUSING = 10;
constexpr ULONG ADAPTER_STATE_HALTING = 11;
constexpr ULONG ADAPTER_STATE_INITIALISING = 128;
constexpr ULONG ADAPTER_STATE_RESETTING = 0xFFFFFFFF;

// ResourceRecord types.
enum ResourceType : ULONG {
    RESOURCE_NONE = 0,
    RESOURCE_POOL = 1,
    RESOURCE_SHARED_MEMORY = 2,
    RESOURCE_IO_PORT = 3,
    RESOURCE_MAPPED_IO = 4,
    RESOURCE_INTERRUPT = 5,
    RESOURCE_NBL_POOL = 9,
    RESOURCE_SG_DMA = 10,
    RESOURCE_LOOKASIDE = 11,
    RESOURCE_CONTIGUOUS = 12,
    RESOURCE_QUEUE_SHARED_MEMORY = 13,
};

// One acquired resource: its type and what releasing it needs. Cut from 2 KB record pages.
struct ResourceRecord {
    ULONG type;
    ULONG reserved;
    union {
        struct {
            ULONG length;
            PVOID address;
        } pool;
        struct {
            ULONG length;
            PVOID virtual_address;
            NDIS_PHYSICAL_ADDRESS physical_address;
            UCHAR cached;
        } shared;  // types 2 (NdisMFreeSharedMemory) and 12 (MmFreeContiguousMemorySpecifyCache)
        struct {
            NDIS_HANDLE adapter;
            ULONG port_count;
            ULONG first_port;
            PVOID port_offset;
        } io_port;
        struct {
            NDIS_HANDLE adapter;
            PVOID virtual_address;
            ULONG length;
        } mapped_io;
        struct {
            NDIS_HANDLE handle;
        } interrupt;
        struct {
            NDIS_HANDLE pool;
        } nbl_pool;
        struct {
            NDIS_HANDLE dma_handle;
            UCHAR registered;
        } sg_dma;
        struct {
            PVOID list;
        } lookaside;
        struct {
            NDIS_HANDLE allocation;  // type 13 (NdisFreeSharedMemory)
            ULONG length;
        } queue_shared;
    } u;
};

constexpr ULONG RECORD_PAGE_SIZE = 2048;
constexpr ULONG RECORDS_PER_PAGE = 15;
static_assert(RECORDS_PER_PAGE * sizeof(ResourceRecord) <= RECORD_PAGE_SIZE);

// A circular array of pointers. The resource stack and the free-record queue use capacity 129; the coalescing
// buffer queues 101 and 5.
constexpr ULONG RECORD_QUEUE_CAPACITY = 129;
struct RecordQueue {
    ULONG head;
    ULONG tail;
    ULONG capacity;
    ULONG count;
    PVOID slots[RECORD_QUEUE_CAPACITY];
};
constexpr ULONG TX_COALESCE_QUEUE_CAPACITY = 101;
constexpr ULONG LSO_COALESCE_QUEUE_CAPACITY = 5;

// A transmit coalescing buffer (all records of a queue come from one tracked block).
struct CoalesceBuffer {
    ULONG physical_low;
    ULONG physical_high;
    PVOID virtual_address;
    MDL* mdl;
};

// One receive filter (FilterId 0: free): up to two elements, each a copy of its 56-byte
// NDIS_RECEIVE_FILTER_FIELD_PARAMETERS and the hardware slot it holds (MAC address slot or VLAN rule).
constexpr ULONG RX_FILTER_GROUPS = 4;
constexpr ULONG RX_FILTER_ELEMENTS = 2;
constexpr ULONG RX_FILTER_FIELD_SIZE = 56;
constexpr ULONG RX_FILTER_NO_SLOT = 0xFFFFFFFF;
struct RxFilterGroup {
    ULONG filter_id;
    ULONG element_count;
    UCHAR field[RX_FILTER_ELEMENTS][RX_FILTER_FIELD_SIZE];
    ULONG slot[RX_FILTER_ELEMENTS];
};

// A virtual machine queue: its parameters, rings, buffers, status block, filters and moderation state.
constexpr ULONG VMQ_QUEUE_IDS = 16;
constexpr ULONG VMQ_STATE_STARTED = 1;
constexpr ULONG VMQ_STATE_ALLOCATED = 2;
constexpr ULONG VMQ_STATE_FREEING = 3;
constexpr ULONG VMQ_PARAMETERS_SIZE = 1088;  // NDIS_RECEIVE_QUEUE_PARAMETERS revision 2
struct VmQueue {
    ULONG state;     // VMQ_STATE_*
    ULONG queue_id;  // 1-16; its vector and its receive queue in the chip
    struct AdapterContext* adapter;
    UCHAR parameters[VMQ_PARAMETERS_SIZE];
    ULONG processor_key;
    ULONG64 stats_rx_packets;  // the WMI statistics' totals of the queue's chip counters
    ULONG64 stats_rx_octets;
    volatile LONG receive_count;  // 1 while the queue exists, plus the lists NDIS holds
    NDIS_EVENT receives_returned;
    NDIS_SPIN_LOCK lock;          // free list and posting
    RecordQueue resources;
    RecordQueue free_records;
    // Rings and status block.
    UCHAR* status_block;
    NDIS_PHYSICAL_ADDRESS status_block_pa;
    UCHAR own_status_block;
    UCHAR* std_ring;
    NDIS_PHYSICAL_ADDRESS std_ring_pa;
    ULONG std_entries;
    ULONG std_producer;
    ULONG std_posted;
    UCHAR* jumbo_ring;
    NDIS_PHYSICAL_ADDRESS jumbo_ring_pa;
    ULONG jumbo_entries;
    ULONG jumbo_producer;
    ULONG jumbo_posted;
    UCHAR* return_ring;
    NDIS_PHYSICAL_ADDRESS return_ring_pa;
    ULONG return_entries;
    ULONG return_consumer;
    // Receive buffers: all records in one block; the free list.
    RxBuffer* buffers;
    ULONG buffer_count;
    ULONG std_buffer_count;
    ULONG jumbo_buffer_size;
    NDIS_HANDLE nbl_pool;
    RxBuffer* free_head;
    RxBuffer* free_tail;
    ULONG free_count;
    ULONG batch_size;
    ULONG low_resource_limit;
    // Receive processing.
    NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle;
    UCHAR more_work;
    UCHAR receiving;
    UCHAR started_in_chip;
    ULONG bad_descriptors;
    // Filters (the receive-filter code owns them).
    RxFilterGroup groups[RX_FILTER_GROUPS];
    ULONG group_count;
    ULONG untagged_mask;
    // Moderation.
    ULONG64 received_bytes;
    ULONG window;
    ULONG since_switch;
    ULONG mode;
    ULONG64 previous;
    ULONG64 base;
    ULONG64 last;
    UCHAR rising;
    UCHAR profile_applied;
};

// The ten timers, in the order initialise creates them.
enum AdapterTimer : ULONG {
    TIMER_LINK_INDICATION = 0,
    TIMER_WATCHDOG,
    TIMER_RESET_RECOVERY,
    TIMER_DEFERRED_WORK,
    TIMER_POWER_TRANSITION,
    TIMER_IPSEC_RETRY,
    TIMER_VECTOR_WATCHDOG,
    TIMER_REGISTER_RESTORE,
    TIMER_LINK_POLL,
    TIMER_EEE,
    TIMER_COUNT
};

// One DMA progress sample of the hang check.
constexpr ULONG HANG_SNAPSHOTS = 20;
struct HangSnapshot {
    ULONG flags;           // bit 0: a counter sample is held
    ULONG result;
    ULONG read_dma_status;
    ULONG write_dma_status;
    ULONG send_producer;   // ring 0's software indices
    ULONG send_consumer;
    ULONG send_mailbox;
    ULONG reg_1808;
    ULONG reg_1440;
    ULONG status_send_consumer;
    ULONG64 counter_sample;
    ULONG status_address_high;
    ULONG status_address_low;
};

// The MAC statistics registers folded into software counters, in the order of MAC_STATS_REGISTERS.
constexpr ULONG MAC_STATS_COUNT = 30;

// The last NDIS_LINK_STATE values indicated to NDIS.
struct IndicatedLinkState {
    ULONG connect_state;
    ULONG duplex;
    ULONG64 xmit_speed;
    ULONG64 rcv_speed;
    ULONG pause_functions;
    ULONG auto_negotiation_flags;
};

// OID answer area, address slots and the multicast list.
constexpr ULONG OID_ANSWER_BUFFER_SIZE = 2000;
constexpr ULONG SECONDARY_MAC_COUNT = 3;
constexpr ULONG MULTICAST_LIST_SIZE = 64;
struct MulticastEntry {
    UCHAR address[6];
    UCHAR references;
};
constexpr ULONG NDIS_OFFLOAD_RECORD_SIZE = 156;

// One offloaded IPsec security association (32 in one allocation, each on exactly one list).
constexpr ULONG IPSEC_SA_COUNT = 32;
constexpr ULONG IPSEC_SA_RECORD_SIZE = 160;
struct IpsecSaEntry {
    LIST_ENTRY link;
    ULONG index;
    USHORT generation;
    UCHAR* record;
};
struct IpsecCounters {
    ULONG free_count;
    ULONG pending_count;
    ULONG offloaded_count;
    ULONG added_from_free;
    ULONG added_from_pending;
    ULONG added;
    ULONG deleted;
    ULONG add_requests;
    ULONG delete_requests;
};

// An adapter's place on the crash-dump list: the link and the adapter it belongs to.
struct AdapterListEntry {
    LIST_ENTRY link;
    struct AdapterContext* adapter;
};

// The driver version kept in the context header (15.6.1.2).
constexpr ULONG DRIVER_VERSION_WORDS[4] = {15, 6, 1, 2};

// The per-adapter record, allocated and zeroed by miniport_initialize and freed only by adapter_release.
// The chip layer's fields (ChipFields) and the keyword fields (RegistrySettings) come first.
struct AdapterContext : ChipFields, RegistrySettings {
    // Identity and handles.
    NDIS_HANDLE adapter_handle;
    NDIS_HANDLE driver_context;
    AddDeviceContext* add_device_context;
    USHORT group_count;
    ULONG group0_processor_count;
    NDIS_HANDLE dma_handle;
    NDIS_HANDLE interrupt_handle;
    NDIS_PORT_NUMBER port_number;

    // Header set at allocation.
    ULONG header[4];
    AdapterContext* self;

    // State.
    volatile ULONG AdapterState;
    ULONG device_power_state;  // 1 = D0
    UCHAR surprise_removed;
    UCHAR powered_down;
    UCHAR halting;
    UCHAR reset_pending;         // OID requests wait while set
    UCHAR reset_recovery_armed;  // shared_load/shared_store: the ring service reads it without the adapter lock
    UCHAR reset_recovery_stop;
    UCHAR watchdog_stop;
    UCHAR link_poll_stop;
    LONG link_poll_count;
    ULONG reset_recovery_ticks;
    ULONG reset_recovery_link_up_ticks;
    UCHAR power_control_changed;  // the DPC changed register 0x7D28 (L1 debounce)
    UCHAR mgmt_event_pending;

    // Synchronisation.
    NDIS_SPIN_LOCK adapter_lock;
    NDIS_SPIN_LOCK phy_lock;
    NDIS_SPIN_LOCK phy_apd_lock;
    LONG phy_apd_refcount;
    NDIS_SPIN_LOCK coalescing_lock;
    NDIS_SPIN_LOCK rx_free_lock;
    NDIS_SPIN_LOCK filter_lock;
    NDIS_SPIN_LOCK vmq_lock;
    NDIS_SPIN_LOCK send_mailbox_lock;
    volatile LONG receive_indication_count;
    NDIS_EVENT receives_returned;
    LIST_ENTRY deferred_work;

    // Timers.
    NDIS_HANDLE timers[TIMER_COUNT];

    // Interrupts and DMA.
    NDIS_INTERRUPT_TYPE interrupt_type;
    IO_INTERRUPT_MESSAGE_INFO* message_info_table;
    UCHAR interrupts_enabled;
    ULONG rss_on;
    UCHAR multi_vector;
    USHORT rss_base_group;
    UCHAR rss_base_number;
    ULONG sg_max_physical_mapping;
    ULONG sg_list_size;
    ULONG sg_list_size_less_8;
    ULONG sg_max_fragments;
    USHORT msi_saved_control;
    ULONG msi_saved_address_low;
    ULONG msi_saved_address_high;
    USHORT msi_saved_data;
    ULONG rss_map_valid;                        // the RSS parameters OID stored a processor map
    ULONG last_isr_processor;
    KAFFINITY pending_mask;                     // processors the last ISR found work for
    NDIS_RECEIVE_THROTTLE_PARAMETERS* rx_throttle[RX_RETURN_RINGS];
    ULONG vector_isr_count[INTERRUPT_VECTORS];
    ULONG dpc_count;
    volatile LONG dpcs_queued;
    volatile LONG message_dpcs_in_flight;
    volatile LONG ring_stop_bits;               // bit r stops ring r's DPC work
    LONGLONG last_service_time;
    UCHAR out_of_rounds;                        // shared_load/shared_store: several vectors' ISRs and DPCs
    UCHAR hold_off;                             // the ISR ignores interrupts while set (shared_load/shared_store)
    volatile LONG interrupt_test_flag;          // the diagnostic-state ISR saw an interrupt (private interrupt test)
    volatile LONG exhaustion_count;             // the DPCs of several vectors count it: interlocked
    volatile LONG storm_count;
    ULONG stale_interrupts[INTERRUPT_VECTORS];  // DPCs in a row the vector's interrupt brought no new block
    UCHAR mailbox_tag[INTERRUPT_VECTORS];       // the tag last written to each mailbox: shared_load/shared_store,
                                                // a DPC reads it before the DPCs' own ordering
    UCHAR hang_detected;
    UCHAR l1_restore_pending;

    // Link indications.
    ULONG indicated_link_state;
    ULONG indicated_speed;
    UCHAR link_timers_running;       // the link-indication, watchdog and link-poll timers are in use
    UCHAR link_indication_pending;
    UCHAR long_link_down_delay;      // report a lost link only after 5 s
    UCHAR watchdog_running;
    ULONG link_indication_retries;
    NDIS_STATUS last_media_status;
    IndicatedLinkState last_link_state;
    UCHAR receive_enabled;
    UCHAR link_indication_suppress;  // the return to D0 found the link up: the reset recovery indicates it
    UCHAR loopback_speed;            // the private speed setting put the PHY in loopback

    // Watchdog, reset recovery, link poll and EEE timers.
    ULONG watchdog_ticks;            // wraps at 6
    ULONG link_down_ticks;
    UCHAR reset_completion_owed;     // the power-transition timer completes a pended reset
    UCHAR reset_waiting;             // the reset waits for the drain in the power-transition timer
    ULONG reset_drain_retries;       // drain retries of the waiting reset so far
    UCHAR reset_completion_pending;  // the reset-recovery timer completes the reset
    UCHAR mgmt_exchange_enabled;     // the first reset recovery finished
    UCHAR diagnostic_mode;           // the private diagnostic OIDs hold the adapter
    UCHAR cq39763_armed;
    ULONG power_transition_flags;    // bit 0: a set-power request is being handled
    LONGLONG reset_recovery_start;   // 100 ns
    ULONGLONG reset_recovery_elapsed_us;
    NDIS_OID_REQUEST* held_oid_request;  // held while a reset is pending
    NDIS_OID_REQUEST* held_direct_oid_request;  // the direct path's own: it is not serialised with the other
    NDIS_OID_REQUEST* link_deferred_request;    // found the link serialisation held: the link work item runs it
    ULONG64 cq39763_samples[2];      // statistics counters 0xF and 0xC at the last sample
    RxBuffer* held_wake_packet;

    // Pause and the hang check.
    ULONG pause_flags;               // bit 0: a pause did not finish
    UCHAR dma_error_pending;         // the watchdog saw a DMA error: the next hang check asks for a reset
    ULONG recovery_count;
    ULONG hang_snapshot_index;
    HangSnapshot hang_snapshots[HANG_SNAPSHOTS];
    ULONG hang_last_1808;
    ULONG hang_last_1440;

    // The MAC statistics block: 64-bit software sums of the MAC statistics registers.
    ULONG64 mac_stats[MAC_STATS_COUNT];

    // Receive side.
    RxBuffer* rx_free_head;
    RxBuffer* rx_free_tail;
    ULONG rx_free_count;
    ULONG rx_buffer_count;
    NDIS_HANDLE rx_nbl_pool;
    UCHAR rx_buffers_allocated;
    ULONG rx_post_threshold;
    ULONG rx_low_resource_limit;
    ULONG rx_batch_size;
    volatile LONG rx_pending_rings;             // bit r: return ring r stopped with work left
    ULONG ndis_packet_filter;                   // as NDIS set it
    ULONG applied_packet_filter;                // as the chip layer applied it
    ULONG rx_error_frames;
    ULONG rx_error_bit_count[9];
    ULONG rx_ipsec_result_count[5];             // error bits 9-13
    ULONG rx_ipsec_error_frames;
    ULONG rx_ipsec_not_processed;
    ULONG rx_ipsec_frames;
    ULONG rx_other_frames;
    ULONG64 rx_low_resource_indications;
    ULONG rx_bad_descriptors;                   // return descriptors naming no buffer the chip holds, or a bad length
    ULONG rx_indicated_last;                    // the receive count (without bit 30) plus the last batch

    // Send side.
    ULONG send_ring_count;
    UCHAR multiple_send_rings;
    TxSendQueue send_queues[MAX_SEND_RINGS];
    TxFragmentList tx_fragments[MAX_SEND_RINGS];
    volatile LONG tx_outstanding;               // NET_BUFFERs accepted and not yet completed
    ULONG tx_over_limit;                        // chains dropped over "MaxTxQueueLen"
    ULONG last_send_nbl_count;
    ULONG tx_nbls_walked;  // lists the send passes walked (diagnostic)
    ULONG tx_lso_frames;
    ULONG tx_last_mss;
    ULONG tx_last_length;
    ULONG tx_last_mailbox_value;                // the legacy family 3 doorbell rule's last write
    RecordQueue tx_coalesce_queue;
    RecordQueue lso_coalesce_queue;
    CoalesceBuffer* tx_coalesce_records;
    CoalesceBuffer* lso_coalesce_records;

    // Virtual machine queues (the rest of their per-queue records comes with the queue code): the queue table,
    // entry q the queue of id q (1-16, null when free), and how many are allocated.
    UCHAR vmq_active;
    ULONG vmq_queue_count;
    VmQueue* vmq_queues[VMQ_QUEUE_IDS + 1];
    ULONG vmq_lookahead_max;                     // the largest lookahead split any queue asked for
    volatile LONG vmq_interrupts[VMQ_QUEUE_IDS + 1];  // per queue (interlocked), cleared by the adaptive moderation
    ULONG64 vmq_interrupts_total;
    ULONG64 vmq_ring_tx_bytes[MAX_SEND_RINGS];   // bytes sent per ring since the last moderation window
    // Receive filters of the default queue and the hardware slots the filters of all queues hold.
    RxFilterGroup rx_filter_groups[RX_FILTER_GROUPS];
    ULONG rx_filter_group_count;
    ULONG mac_slot_mask;                         // bit k: MAC address slot k (0-23) in use
    ULONG vlan_rule_mask;                        // bit s: VLAN rule s (1-31) in use

    // Resource tracking.
    RecordQueue resource_stack;
    RecordQueue free_records;

    // Wake settings (bit 0 magic packet, bit 1 pattern match, bit 2 link change; bit 3 armed at halt).
    ULONG wake_enabled;

    // Power management: the protocol offloads enabled (bit 0 ARP, bit 1 NS), the chip state a pended set-power
    // enters, and what the last wake was (0, 1 packet indicated, 0xF001/0xF002 no packet).
    ULONG pm_offload_enabled;
    ULONG pending_power_state;
    ULONG power_drain_retries;  // drain retries of the pended set-power so far
    ULONG wake_report;

    // The host windows of the management records, with the lengths they were mapped with.
    ULONG mgmt_area_a_length[MGMT_RECORD_COUNT];
    ULONG mgmt_area_b_length[MGMT_RECORD_COUNT];

    // Management transmit-filter buffer and the crash-dump list entry.
    PVOID mgmt_tx_filter_buffer;
    AdapterListEntry adapter_list_entry;

    // Power and wake (the chip layer's device power code keeps the pattern table and what it saves for wake; the
    // power OIDs fill the offload entries).
    WakePatternEntry wake_patterns[WAKE_PATTERN_COUNT];
    ULONG link_up_at_suspend;
    ULONG saved_autoneg_disable;
    ULONG saved_media_setting;
    ArpOffloadEntry arp_offload_entries[PM_OFFLOAD_ENTRIES];
    NsOffloadEntry ns_offload_entries[PM_OFFLOAD_ENTRIES];
    // The wake-pattern event handed to the management firmware (the event record, bitmap and eight images).
    UCHAR wake_pattern_event[WAKE_PATTERN_EVENT_SIZE];

    // OID handling: the answer area, the parked requests and the connect-status query count.
    UCHAR oid_answer_buffer[OID_ANSWER_BUFFER_SIZE];
    NDIS_OID_REQUEST* pending_set_request;
    // A queue free asked for at DISPATCH_LEVEL: the work item that finishes it at PASSIVE_LEVEL (null when none
    // runs) and its queue; both under the adapter lock.
    NDIS_HANDLE vmq_free_work;
    VmQueue* vmq_free_queue;
    ULONG media_connect_query_count;

    // Address slots and the multicast list (an all-zero secondary entry is free).
    UCHAR secondary_macs[SECONDARY_MAC_COUNT][6];
    ULONG secondary_macs_on;
    ULONG multicast_count;
    MulticastEntry multicast_list[MULTICAST_LIST_SIZE];

    // The RSS settings besides the stored table and key (ChipFields): the requested hash types and function, and
    // the two statistics words an enabling set clears.
    ULONG rss_hash_types;
    ULONG rss_hash_function;
    ULONG rss_statistics[2];

    // Offloads: the committed word, the hardware and current NDIS_OFFLOAD records.
    ULONG offload_configured_word;
    UCHAR offload_hw_caps[NDIS_OFFLOAD_RECORD_SIZE];
    UCHAR offload_current[NDIS_OFFLOAD_RECORD_SIZE];

    // IPsec security associations (lists of IpsecSaEntry, the pointer table, the record area, counters).
    LIST_ENTRY ipsec_free_list;
    LIST_ENTRY ipsec_pending_list;
    LIST_ENTRY ipsec_offloaded_list;
    IpsecSaEntry* ipsec_entries;
    IpsecSaEntry** ipsec_table;
    UCHAR* ipsec_records;
    ULONG64 ipsec_records_pa;
    IpsecCounters ipsec_counters;

    // The private diagnostic OIDs' own fields.
    PrivateOidFields private_oid;
};

// Record queues.
void record_queue_init(RecordQueue* queue, ULONG capacity);
bool queue_push(RecordQueue* queue, PVOID entry);     // at the head; false when full
PVOID queue_pop_newest(RecordQueue* queue);           // from the head backwards; null when empty
PVOID queue_get_nth(const RecordQueue* queue, ULONG n);  // n-th newest (0 = newest); null beyond the count
bool fifo_push(RecordQueue* queue, PVOID entry);      // below the tail; false when full
PVOID fifo_pop(RecordQueue* queue);                   // below the head; null when empty
// A record from free_records (a fresh record page when empty), put at the head of owned; null when none can be had.
ResourceRecord* record_take(RecordQueue* free_records, RecordQueue* owned);
// Gives back what the record holds and marks it released; a record page last, as it holds the record itself.
void release_record(AdapterContext* ctx, ResourceRecord* record);

// Life cycle (NDIS handlers and the paths they share).
NDIS_STATUS miniport_initialize(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context,
                                NDIS_MINIPORT_INIT_PARAMETERS* init_parameters);
void miniport_halt(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION halt_action);
void adapter_quiesce(AdapterContext* ctx);
void adapter_release(AdapterContext* ctx);
ResourceRecord* record_alloc(AdapterContext* ctx);
void resource_record_free(AdapterContext* ctx, PVOID record);
NDIS_STATUS hw_init_post(AdapterContext* ctx);
// Hands the management firmware the PHY register snapshot (command 0x0C).
void send_phy_snapshot(AdapterContext* ctx);
