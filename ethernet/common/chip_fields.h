// The chip layer's part of the adapter record: mappings, identity, PHY and link, and what the probe derives.
#pragma once

#include "common/rx_buffers.h"
#include "platform/interlocked.h"
#include "platform/irql.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#include <type_traits>

// A word the interrupt routines and DPCs read while another processor writes it (a state, a mark, a flag, a ring
// index they only peek at): each access is one whole relaxed access. What the word guards is ordered by the lock,
// the interrupt's lock or the interlocked word around it, never by the word itself.
template <typename T>
inline T shared_load(const volatile T& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
template <typename T>
inline void shared_store(volatile T& word, std::type_identity_t<T> value) {
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

// A 32-bit count the DPCs of several rings change at once: changed interlocked through its signed view.
inline volatile LONG* interlocked_view(ULONG& count) { return reinterpret_cast<volatile LONG*>(&count); }
inline void count_add(ULONG& count, ULONG amount) {
    InterlockedExchangeAdd(interlocked_view(count), static_cast<LONG>(amount));
}
// Lowers an interlocked count by amount, never below 0; returns the new count.
inline LONG count_drop(volatile LONG* count, ULONG amount = 1) {
    for (;;) {
        const LONG seen = InterlockedCompareExchange(count, 0, 0);
        if (seen <= 0) return 0;
        const LONG wanted = static_cast<ULONG>(seen) > amount ? seen - static_cast<LONG>(amount) : 0;
        if (InterlockedCompareExchange(count, wanted, seen) == seen) return wanted;
    }
}

// The link fields (link_state): state 4 up, 5 down (0 before the first set-up); speed 1/2/3 = 10/100/1000 Mb/s;
// duplex 1 half, 2 full; the speed before the last copper set-up; the resolved pause (bit 0 receive, bit 1 transmit).
struct LinkState {
    ULONG state;
    ULONG speed;
    ULONG duplex;
    ULONG previous_speed;
    ULONG pause;
};
constexpr ULONG LINK_STATE_UP = 4;
constexpr ULONG LINK_STATE_UNKNOWN = 5;
constexpr ULONG LINK_STATE_DOWN = 5;
constexpr ULONG LINK_SPEED_10 = 1;
constexpr ULONG LINK_SPEED_100 = 2;
constexpr ULONG LINK_SPEED_1000 = 3;
constexpr ULONG LINK_DUPLEX_HALF = 1;
constexpr ULONG LINK_DUPLEX_FULL = 2;
constexpr ULONG LINK_PAUSE_RX = 1;
constexpr ULONG LINK_PAUSE_TX = 2;

// The software 1000BASE-X arbitration of a SerDes port (configuration words in MAC order, abilities in clause order).
struct SerdesAutonegState {
    ULONG state;
    ULONG timer_start;
    ULONG current_clock;
    USHORT last_word;
    ULONG repeat_count;
    UCHAR ability_match;
    UCHAR idle;
    UCHAR acknowledge;
    USHORT tx_word;
    USHORT rx_word;
    ULONG control;
    ULONG status;
    ULONG local_ability;
    ULONG partner_ability;
    ULONG result_flags;
    struct AdapterContext* adapter;
};

// One 64-byte management-processor record as read from shared memory.
constexpr ULONG MGMT_RECORD_COUNT = 3;
constexpr ULONG MGMT_RECORD_SIZE = 64;

// A receive return ring: its base, bus address, software consumer index and size mask.
struct RxReturnRing {
    UCHAR* base;
    NDIS_PHYSICAL_ADDRESS physical;
    ULONG consumer;
    ULONG mask;
};
// A send ring as the chip reads it: in host memory (512 descriptors of 16 bytes) or, with "NicSendBd", in NIC
// memory at 0x4000 reached through register offset 0xc000.
// The send path keeps the ring's drainer word, free descriptors and deferred doorbell here.
struct TxRingState {
    UCHAR* base;
    NDIS_PHYSICAL_ADDRESS physical;
    ULONG producer;
    ULONG consumer;
    UCHAR in_nic_memory;
    volatile LONG busy;             // 1 while a drainer runs
    ULONG free_descriptors;
    UCHAR doorbell_pending;
    ULONG pending_producer;
    ULONG bytes_since_doorbell;
    UCHAR no_free_record;
    ULONG last_reclaim_count;
    ULONG descriptor_writes;        // send descriptors written (diagnostic)
};
constexpr ULONG TX_RING_ENTRIES = 512;
constexpr ULONG TX_DESCRIPTOR_SIZE = 16;
constexpr ULONG RX_RETURN_RINGS = 4;
constexpr ULONG PROCESSOR_MAP_SIZE = 64;
constexpr ULONG INTERRUPT_VECTORS = 17;
constexpr ULONG VECTOR_STATUS_BLOCKS = 16;
constexpr ULONG RX_FIFO_CAPACITY = 0xc01;

// Fields owned by subsystem 6 (each group names the chip-layer area that writes it). Subsystem 5 reads them.
// AdapterContext derives from this record, so every field reads as ctx->field.
struct ChipFields {
    ULONG context_signature;        // "SRvx": the first word of the adapter record (set by the probe)

    // Register access.
    volatile UCHAR* reg_base;       // mapped register space (first memory BAR, 64 KB)
    volatile UCHAR* mproc_base;     // mapped management-processor space, or null
    ULONG indirect_access;          // register writes outside the mailboxes go through the configuration window
    ULONG reg_readback;             // receives the read-back of each direct register write
    NDIS_SPIN_LOCK reg_window_lock; // serialises the two configuration windows
    ULONG pci_function;
    ULONG pci_bus_number;           // where the bus placed the function, as the PnP manager reports it
    ULONG pci_device_number;
    ULONG mproc_enabled;
    ULONG phy_access_mode;          // 0 normal, 1 PHY access emulated, 2 management processor unusable
    ULONG mproc_event_disabled;
    UCHAR phy_absent;               // register 0x400 is never written

    // Management records and the host windows mapped for them at initialise.
    ULONG mgmt_records_found;
    UCHAR mgmt_record[MGMT_RECORD_COUNT][MGMT_RECORD_SIZE];
    UCHAR mgmt_record_valid[MGMT_RECORD_COUNT];
    ULONGLONG mgmt_exchange_deadline;         // interrupt time at which a record exchange's polls stop; 0 none
    PVOID mgmt_area_a[MGMT_RECORD_COUNT];
    PVOID mgmt_area_b[MGMT_RECORD_COUNT];
    UCHAR* mgmt_state_byte;
    ULONG* mgmt_control;

    // Identity, from configuration space and the probe.
    ULONG chip_rev_id;
    USHORT pci_vendor_id;
    USHORT pci_device_id;
    USHORT pci_subsystem_vendor_id;
    USHORT pci_subsystem_id;
    NDIS_PHYSICAL_ADDRESS reg_bar_address;    // first BAR (64 KB)
    NDIS_PHYSICAL_ADDRESS mproc_bar_address;  // second BAR, on chips with a management processor
    ULONG pm_cap;                             // capability offsets, 0 when absent
    ULONG msi_cap;
    ULONG pcie_cap;
    ULONG misc_host_ctrl;
    ULONG dma_rw_ctrl_saved;                  // register 0x6C as the probe found it; written back at halt
    ULONG64 dma_address_limit;                // highest physical address the chip can reach; all ones = no limit
    UCHAR bootcode_config_valid;              // the boot code's configuration block carried its signature
    ULONG strap_bits;                         // register 0x6804 AND 0x1E000
    ULONG phy_id;
    ULONG phy_addr;
    ULONG serdes;                             // fibre (SerDes) port
    UCHAR gig_disabled;                       // gigabit speeds disabled: the chip is limited to 10/100 Mb/s
    UCHAR perm_mac_addr[6];
    UCHAR mac_addr[6];

    // Settings the probe derives.
    UCHAR wol_capable;                        // the board can wake the system
    UCHAR l1aspm_debounce;
    ULONG coalesce_mode_bits;
    ULONG wake_flags;                         // bit 0 magic packet, bit 1 pattern, bit 2 link change
    ULONG pm_control_saved;                   // power-management control word kept for the halt

    // PHY and link.
    LinkState link_state;
    ULONG mac_mode;                           // shadows of MAC registers 0x400, 0x45c, 0x468
    ULONG tx_mode;
    ULONG rx_mode;
    ULONG link_setup_hold;
    NDIS_SPIN_LOCK link_work_lock;            // guards the link work requests and the serialisation marks below
    NDIS_HANDLE link_work_item;               // runs link, PHY and re-initialisation work at PASSIVE_LEVEL
    ULONG link_work_requests;                 // LINK_WORK_* asked for and not yet taken by the work item
    UCHAR link_work_queued;                   // the work item is queued or running
    UCHAR link_work_closed;                   // halt: requests are dropped and the item is not queued again
    UCHAR link_serialised;                    // a PASSIVE routine holds the link serialisation
    SerdesAutonegState serdes_an;
    ULONG forced_gig_workaround;              // the link-poll fix-up forced 1000 Mb/s full duplex
    ULONG green_mode_active;                  // short-cable power saving applied
    ULONG eee_active;                         // the link partner resolved EEE
    ULONG eee_deferred;                       // the EEE check was handed to the EEE timer
    ULONG phy_dsp_trim;                       // the value last written to DSP 0x0F75
    ULONG restart_forced;                     // the advertised pause did not stick: renegotiate
    ULONG resume_pending;                     // the device came back to D0
    ULONG wol_link_mode;                      // the link is being set up for wake-on-LAN
    ULONG low_power_link_pass;                // the shutdown sequence's link pass
    ULONG tbi_link_poll_state;                // MAC status bit 2 after the last SerDes set-up
    ULONGLONG link_poll_deadline;             // interrupt time at which link polls at DISPATCH stop; 0 none
    ULONG link_poll_budget_spent;             // a poll at DISPATCH stopped at the deadline
    ULONG link_setup_running;                 // a set-up is on the stack: its own state update must not start one

    // Chip access and locks (chip_access): the chip lock actually held, the legacy pair's saved status word, and
    // the mark that the boot code stopped answering the stable-read pause request during this operation.
    ULONG function_state_saved;
    ULONG chip_lock_granted;
    ULONG stable_read_unanswered;
    ULONG pm_offload_flags;                   // the further offload and wake settings of the power code

    // Identity the probe reads (chip_probe).
    UCHAR interrupt_line;
    UCHAR interrupt_pin;
    UCHAR cache_line_size;
    UCHAR pci_state_flag;                     // 1 when configuration 0x70 bit 2 is clear
    ULONG pci_config_0c;                      // configuration dword 0xc; its latency byte is the chosen one
    ULONG pci_command;                        // the command dword the probe wrote
    ULONG vpd_cap;
    ULONG pcix_cap;
    ULONG boot_table_match;                   // the boot firmware table lists the permanent address
    USHORT boot_vlan;                         // bits 0-14 VLAN identifier, bit 15 enable
    ULONG nvram_image_state;                  // 1 image present (or not compact generation), 2 no image
    ULONG keep_link_speed;
    ULONG wol_speed_preset;                   // 0 when the probe chose the wake speed itself
    UCHAR pcie_clkpm_enabled;
    UCHAR pcie_aspm_control;
    UCHAR pcie_link_speed;
    UCHAR pcie_link_width;
    UCHAR cpmu_clock[4];                      // bits 16-20 of registers 0x3604, 0x3610, 0x3618, 0x361c
    USHORT otp_phy_cfg1;
    ULONG otp_phy_cfg2;

    // Adapter settings (adapter_settings).
    ULONG nic_pool_base;
    ULONG nic_pool_size;
    ULONG return_ring_size;
    ULONG nvram_write_protect;
    ULONG clkrun_enabled;
    ULONG reverse_autoneg;
    ULONG reverse_autoneg_state;
    ULONG power_flag_b58;
    ULONG tbi_autoneg_in_boot_code;
    ULONG led_cfg;
    ULONG jumbo_buf_size;
    ULONG total_rx_desc;
    ULONG dma_rw_ctrl;
    ULONG moderation_rate_threshold;
    ULONG latency_timer_setting;              // all ones: take the configured latency
    ULONG wol_speed_copy;
    ULONG sg_no_address_check;                // scatter-gather lists need no address check
    ULONG boot_config_version;
    ULONG link_setup_suppressed;
    ULONG enabled_offload_word;
    UCHAR phy_flag_d38_14;                    // boot configuration PHY flags (NIC memory 0xd38 bits 14, 17, 18)
    UCHAR phy_flag_d38_17;
    UCHAR phy_flag_d38_18;
    UCHAR power_flag_d34_26;                  // boot configuration power flags (0xd34 bits 26, 30, 31; 0x3600 bit 12)
    UCHAR power_flag_d34_30;
    UCHAR power_flag_d34_31;
    UCHAR power_flag_3600_12;

    // PHY access and auto-power-down (phy).
    ULONG mi_mode_value;                      // MI mode register 0x454 in normal operation
    ULONG phy_held;                           // an access or sequence holds the PHY (under the PHY lock)
    ULONG apd_users;                          // open auto-power-down brackets
    ULONG apd_off;                            // the driver holds the PHY's auto-power-down off
    ULONG apd_active;                         // the bracket is in force on this chip

    // NVRAM (nvram).
    ULONG nvram_if_ready;
    ULONG local_ctrl_saved;                   // local-control word kept across resets

    // Reset (chip_reset): the PCI Express reset path taken, and what the power and link code ask of a reset.
    ULONG reset_path;                         // 0 none yet, 1 register 0x7e2c read 0x60, 2 the other path
    ULONG wake_enabled;                       // enabled wake-ups: bit 0 magic packet, 1 pattern, 2 link change
    ULONG reset_requests_arbitration;         // the power path wants the NVRAM requested after the reset

    // Rings, status blocks and packet records (ring_setup).
    UCHAR* status_block;
    NDIS_PHYSICAL_ADDRESS status_block_pa;
    UCHAR* vector_status_block[VECTOR_STATUS_BLOCKS];
    NDIS_PHYSICAL_ADDRESS vector_status_block_pa[VECTOR_STATUS_BLOCKS];
    UCHAR* stats_block;
    NDIS_PHYSICAL_ADDRESS stats_block_pa;
    UCHAR* std_ring;
    NDIS_PHYSICAL_ADDRESS std_ring_pa;
    ULONG std_producer;
    ULONG std_posted;
    UCHAR* jumbo_ring;
    NDIS_PHYSICAL_ADDRESS jumbo_ring_pa;
    ULONG jumbo_producer;
    ULONG jumbo_posted;
    RxReturnRing return_rings[RX_RETURN_RINGS];
    UCHAR* packet_records;
    ULONG packet_records_size;
    RxBuffer* rx_records;                     // the receive records inside packet_records
    ULONG rx_record_count;
    RxBuffer* rx_fifo[RX_FIFO_CAPACITY];      // receive records parked by the receive path
    ULONG rx_fifo_head;
    ULONG rx_fifo_count;
    ULONG normal_operation;                   // initialisation completed
    ULONG rx_filter_bits;
    TxRingState tx_rings[16];
    UCHAR* ring_block;                        // the one shared-memory block everything above is carved from
    ULONG ring_block_size;
    UCHAR* tx_coalesce_block;                 // the "TxBufferSize" coalescing buffers

    // Interrupt control, moderation, posting and statistics (interrupt_control); the DPC code counts and maps.
    ULONG processor_map[PROCESSOR_MAP_SIZE];  // return ring + 1 served by processor p, 0 none
    ULONG vector_ack[INTERRUPT_VECTORS];      // the acknowledge value the DPC writes to each vector's mailbox
    ULONG vector_interrupts[5];               // interrupts and service passes per vector 0-4
    ULONG moderation_window_ms;
    ULONG moderation_level;
    ULONG moderation_prev_bytes;
    ULONG moderation_last_bytes;
    ULONG moderation_ref_bytes;
    ULONG moderation_high_seen;
    ULONG interval_rx_bytes;
    ULONG interval_tx_bytes;
    ULONG64 total_interrupts;
    ULONG rx_error_count;
    ULONG byte_counters[6][2];                // unicast/multicast/broadcast received, then sent; high word first
    ULONG crc_error_accumulator;
    ULONG slow_clock_10m;                     // the link runs at 10 Mb/s on a slowed core clock (link code)
    ULONG speed_duplex_setting;               // the link code's forced setting (0xffff, 0xfffe: loopback)
    ULONG link_setup_mode;                    // the link code's set-up mode (1: the PHY counts CRC errors)

    // Hardware initialisation (hw_init); the RSS settings the OID layer stores are re-applied after a reset.
    ULONG hw_init_count;
    ULONG boot_phy_advertisement_checked;
    ULONG link_renegotiate;                   // the PHY's advertisement changed: the link must be negotiated again
    ULONG mode_flags_6800;                    // the keyword reader's mode-control options (bits 20 and 23)
    ULONG rss_enabled;
    ULONG rss_hash_bits;
    PROCESSOR_NUMBER rss_table[128];
    USHORT rss_entries;
    UCHAR rss_key[40];
    ULONG rss_key_size;
    PVOID reg_dump_buffer;                    // the crash-dump register buffer ("RegDmpBufSize")
    ULONG std_ring_mask;
    ULONG jumbo_ring_mask;
};

// Receive record i of the packet-record pool (records are RX_RECORD_SIZE bytes apart).
template <typename Context>
inline RxBuffer* rx_record_at(Context* ctx, ULONG i) {
    return reinterpret_cast<RxBuffer*>(reinterpret_cast<UCHAR*>(ctx->rx_records) + ULONG64{i} * RX_RECORD_SIZE);
}
