// The chip layer's part of the adapter record: mappings, identity, PHY and link, and what the probe derives.
#pragma once

#include "platform/spinlock.h"
#include "platform/types.h"

// The link fields (link_state): state 4 up, 5 not yet known; speed 1/2/3 = 10/100/1000 Mb/s; duplex 1 half, 2 full.
struct LinkState {
    ULONG state;
    ULONG speed;
    ULONG duplex;
};
constexpr ULONG LINK_STATE_UP = 4;
constexpr ULONG LINK_STATE_UNKNOWN = 5;

// One 64-byte management-processor record as read from shared memory.
constexpr ULONG MGMT_RECORD_COUNT = 3;
constexpr ULONG MGMT_RECORD_SIZE = 64;

// Fields owned by subsystem 6 (each group names the chip-layer area that writes it). Subsystem 5 reads them.
// AdapterContext derives from this record, so every field reads as ctx->field.
struct ChipFields {
    // Register access.
    volatile UCHAR* reg_base;       // mapped register space (first memory BAR, 64 KB)
    volatile UCHAR* mproc_base;     // mapped management-processor space, or null
    ULONG indirect_access;          // register writes outside the mailboxes go through the configuration window
    ULONG reg_readback;             // receives the read-back of each direct register write
    NDIS_SPIN_LOCK reg_window_lock; // serialises the two configuration windows
    ULONG pci_function;
    ULONG mproc_enabled;
    ULONG phy_access_mode;          // 0 normal, 1 PHY access emulated, 2 management processor unusable
    ULONG mproc_event_disabled;
    UCHAR phy_absent;               // register 0x400 is never written

    // Management records and the host windows mapped for them at initialise.
    ULONG mgmt_records_found;
    UCHAR mgmt_record[MGMT_RECORD_COUNT][MGMT_RECORD_SIZE];
    UCHAR mgmt_record_valid[MGMT_RECORD_COUNT];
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
    UCHAR only_10_100;                        // the chip is limited to 10/100 Mb/s
    UCHAR perm_mac_addr[6];
    UCHAR mac_addr[6];

    // Settings the probe derives.
    UCHAR wol_capable;                        // the board can wake the system
    UCHAR l1aspm_debounce;
    ULONG coalesce_mode_bits;
    ULONG pm_capability_flags;                // bit 0 magic packet, bit 1 pattern, bit 2 link change
    ULONG pm_control_saved;                   // power-management control word kept for the halt

    // PHY and link.
    LinkState link_state;
    ULONG mac_mode;                           // shadows of MAC registers 0x400, 0x45c, 0x468
    ULONG tx_mode;
    ULONG rx_mode;
    ULONG link_setup_hold;
};
