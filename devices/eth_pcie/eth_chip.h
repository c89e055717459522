// The controller blocks behind the register file: PHY and MI bus, boot-code block, NVRAM/OTP, management processor.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "devices/eth_pcie/eth_datapath.h"
#include "devices/eth_pcie/eth_filters.h"
#include "devices/eth_pcie/eth_mproc.h"
#include "devices/eth_pcie/eth_nvram.h"
#include "devices/eth_pcie/eth_phy.h"
#include "devices/eth_pcie/eth_rings.h"
#include "devices/eth_pcie/eth_serdes.h"
#include "devices/eth_pcie/eth_wake.h"
#include "host/machine.h"

namespace devices {

class EthController;

// What a board's boot code, straps, PHY and non-volatile parts hold before the driver runs.
struct EthChipSetup {
    unsigned pci_function = 0;
    bool phy_present = true;
    unsigned phy_address = 0;  // 0: 1, or function + 1 (copper) / + 8 (SerDes) on the multi-function families
    bool serdes = false;       // port type the boot code reports and the multi-function strap shows
    EthPhyConfig phy{};        // identifier registers, reset time, powered down at start
    EthCopperPartner partner{};      // the far end of the copper cable
    EthFibrePartner fibre_partner{}; // the far end of the fibre (SerDes ports)

    // The boot code's configuration block in NIC memory (rewritten at every reset).
    bool boot_signature = true;          // 0xb54 holds the configuration signature
    std::uint32_t boot_config = 0;       // 0xb58 (bits 4-5 port type are filled from serdes when 0)
    std::uint32_t boot_version = 0;      // 0xb5c bits 31-16
    std::uint32_t boot_d34 = 0, boot_d38 = 0, boot_d3c = 0;
    bool boot_mac = true;                // 0xc14/0xc18 carry the MAC address with its signature
    bool boot_phy_id = true;             // 0xb74 carries the PHY identifier
    bool stable_read_answers = true;     // the boot code answers the pause request at 0xb50
    bool direct_view_write_skew = false; // fault: writes through the direct NIC-memory view land one word low
    // Registers whose value still moves on each of their first n reads (0xffffffff: it never settles).
    std::map<std::uint32_t, std::uint32_t> unstable_reads;

    // Further presets: registers that keep their value across a core reset (straps, function number...), registers
    // only as the chip was found (lost at a core reset), and NIC-memory words.
    std::map<std::uint32_t, std::uint32_t> registers;
    std::map<std::uint32_t, std::uint32_t> power_on_registers;
    std::map<std::uint32_t, std::uint32_t> nic_memory;

    EthNvramConfig nvram{};             // interface and access register follow the family unless set here
    bool nvram_image = true;            // the image signature, the MAC address words (0x7c, 0x10, 0xcc), clear flags
    std::map<std::uint32_t, std::uint32_t> nvram_words;  // as the driver's NVRAM read returns them
    std::map<std::uint32_t, std::uint32_t> otp_words;
    EthMprocConfig mproc{};
};

// The parts one chip's PCI functions share: the NVRAM with its OTP, and the management processor.
struct EthSharedChip {
    EthSharedChip(const EthChipSetup& setup, std::uint32_t chip_rev_id, const std::array<std::uint8_t, 6>& mac,
                  bool has_management);
    EthNvram nvram;
    std::optional<EthMproc> mproc;
    std::vector<EthController*> functions;
};

// Faults a test turns on at any time: the parts of the chip that can refuse to move.
struct EthChipFaults {
    bool bootcode_silent = false;         // after a reset the boot code never answers the handshake
    bool processor_a_stuck = false;       // processor A ignores the halt bit
    bool processor_b_stuck = false;
    bool buffer_manager_stalls = false;   // register 0x4400 never shows bit 1
    bool queue_reset_stalls = false;      // register 0x5c00 never reads back 0
    bool management_pause_silent = false; // register 0x6810 bit 14 is never taken
    bool program_counter_reads_zero = false;  // processor A's program counter 0x501c keeps reading 0
    bool patch_not_ready = false;         // register 0x5034 keeps reading 0
    std::set<std::uint32_t> stuck_blocks; // block registers whose enable bit stays set when cleared
    bool send_engine_hung = false;        // descriptors are no longer fetched until the next core reset
};

// What the management firmware took from the driver's command area (NIC memory 0xb78-0xb8f).
struct EthMgmtCommands {
    std::uint32_t heartbeats = 0;        // command 0x0e, length 4
    std::uint32_t last_keepalive = 0;    // its interval word
    std::uint32_t phy_snapshots = 0;     // command 0x0c, length 0x10
    std::uint32_t other = 0;
};

// How long the chip takes for its own work after the driver starts it.
struct EthChipTimes {
    std::uint64_t boot_ns = 2'000'000;           // boot code after a core reset
    std::uint64_t management_pause_ns = 50'000;  // management firmware taking the pause request
};

class EthChipBlocks : public host::ClockListener {
public:
    EthChipBlocks(EthController& owner, const EthChipSetup& setup, std::uint32_t chip_rev_id, bool has_management);
    ~EthChipBlocks() override;
    EthChipBlocks(const EthChipBlocks&) = delete;
    EthChipBlocks& operator=(const EthChipBlocks&) = delete;

    void on_clock(std::uint64_t now_ns) override;
    // Interrupt mailboxes: a vector is masked by writing 1 and unmasked by 0 or by acknowledging a tag (tag << 24).
    static int mailbox_vector(std::uint32_t offset, bool family_c);
    bool vector_masked(unsigned vector) const { return vector < masked_.size() && masked_[vector]; }
    std::uint32_t acknowledged_tag(unsigned vector) const { return vector < acked_tag_.size() ? acked_tag_[vector] : 0; }
    EthChipFaults& faults() { return faults_; }
    EthChipTimes& times() { return times_; }
    // Read and write DMA status (0x4804, 0x4c04) show an error until the next core reset clears them.
    void inject_dma_error(std::uint32_t read_status, std::uint32_t write_status);
    // The send engine stops fetching descriptors (send progress 0x1808/0x1440 stays) until a core reset.
    void hang_send_engine();
    const EthMgmtCommands& mgmt_commands() const { return mgmt_commands_; }
    std::size_t core_resets() const { return core_resets_; }
    bool booting() const { return boot_done_at_ns_ != 0; }

    // Register-file hooks: true when the access belongs to a block (value filled for reads).
    bool read_register(std::uint32_t offset, std::uint32_t& value);
    bool write_register(std::uint32_t offset, std::uint32_t value);
    // Configuration dwords the blocks answer (the sibling's status word on the paired legacy chips).
    std::optional<std::uint32_t> read_config(std::uint32_t offset);
    std::uint32_t management_read(std::uint32_t offset);
    void management_write(std::uint32_t offset, std::uint32_t value);
    // The driver wrote a NIC-memory word (window or direct view).
    void nic_memory_written(std::uint32_t address, std::uint32_t value);

    // The boot code's work after power-on and after a core reset.
    void run_boot_code();
    // Join another function's chip: NVRAM, OTP and management processor become the sibling's.
    void share_chip_with(EthChipBlocks& sibling);

    const EthChipSetup& setup() const { return setup_; }
    unsigned phy_address() const { return phy_address_; }
    EthPhy& phy() { return phy_; }
    // The copper partner or the fibre partner; either may change at any time.
    void set_partner(const EthCopperPartner& partner);
    void set_fibre_partner(const EthFibrePartner& partner);
    EthSerdesPort* serdes() { return serdes_ ? &*serdes_ : nullptr; }
    EthRings& rings() { return rings_; }
    EthDataPath& datapath() { return datapath_; }
    EthFilters& filters() { return filters_; }
    EthWake& wake() { return wake_; }
    EthMiInterface& mi() { return mi_; }
    EthNvram& nvram() { return shared_->nvram; }
    EthMproc* mproc() { return shared_->mproc ? &*shared_->mproc : nullptr; }
    EthController* sibling() const;

    // The MAC words as the boot code places them in NVRAM (the word at offset, then offset + 4).
    static void put_mac_in_nvram(EthNvram& nvram, std::uint32_t offset, const std::array<std::uint8_t, 6>& mac);

private:
    std::uint64_t now() const;
    void report(const std::string& message) const;
    void apply_straps();
    void core_reset();
    void settle(std::uint64_t now_ns);
    void take_mgmt_command();

    EthController& owner_;
    EthChipSetup setup_;
    std::uint32_t chip_rev_id_;
    unsigned phy_address_;
    EthPhy phy_;
    std::optional<EthSerdesPort> serdes_;
    EthMiInterface mi_;
    EthRings rings_;
    EthDataPath datapath_;
    EthFilters filters_;
    EthWake wake_;
    std::shared_ptr<EthSharedChip> shared_;
    std::map<std::uint32_t, std::uint32_t> reads_of_unstable_;
    std::uint64_t stable_answer_at_ns_ = 0;
    bool stable_request_pending_ = false;
    std::array<bool, 17> masked_{};
    std::array<std::uint32_t, 17> acked_tag_{};
    EthChipFaults faults_;
    EthChipTimes times_;
    std::size_t core_resets_ = 0;
    std::uint64_t boot_done_at_ns_ = 0;  // 0: not booting
    bool boot_saw_signature_ = false;
    std::uint64_t management_pause_at_ns_ = 0;
    EthMgmtCommands mgmt_commands_;
};

}  // namespace devices
