// Routing of the register file to the controller blocks, and the boot code's configuration block and handshakes.
#include "devices/eth_pcie/eth_chip.h"

#include <string>

#include "devices/eth_pcie/eth_controller.h"
#include "sarv_ids.h"
#include "host/machine.h"

namespace devices {

namespace {

using sarv_ids::kFamilyDunmo;
using sarv_ids::kFamilyPirel;
using sarv_ids::kFamilyVelka;

constexpr std::uint32_t kRegMiComm = 0x44c;
constexpr std::uint32_t kRegMacStatus = 0x404;
constexpr std::uint32_t kMacStatusLinkChanged = 0x1000;
constexpr std::uint32_t kRegMiMode = 0x454;
constexpr std::uint32_t kRegCpuAMode = 0x5000;
constexpr std::uint32_t kCpuHalted = 0x400;
constexpr std::uint32_t kRegFunctionStraps = 0x362c;
constexpr std::uint32_t kRegSerdesStrap = 0x5b4;
constexpr std::uint32_t kRegSerdesStrapVelka0 = 0x3664;
constexpr std::uint32_t kNicBootMailbox = 0xb50;
// Delay between a stable-read pause request written to the boot mailbox and the boot code's answer
// to it; nic_memory_written arms the deadline and read_register delivers the answer.
constexpr std::uint64_t kStableAnswerNs = 50'000;
constexpr std::uint32_t kRegMiscConfig = 0x6804;
constexpr std::uint32_t kRegLocalControl = 0x6808;
constexpr std::uint32_t kLocalControlSetInterrupt = 0x4;  // a write with it raises an interrupt
constexpr std::uint32_t kRegCpuBMode = 0x5400;
constexpr std::uint32_t kRegBufferManager = 0x4400;
constexpr std::uint32_t kRegQueueReset = 0x5c00;
constexpr std::uint32_t kRegManagementEvent = 0x6810;
constexpr std::uint32_t kRegReadDmaStatus = 0x4804;
constexpr std::uint32_t kRegWriteDmaStatus = 0x4c04;
constexpr std::uint32_t kRegSendDescProgress = 0x1808;    // descriptors fetched by the send engine
constexpr std::uint32_t kRegSendSelectProgress = 0x1440;
constexpr std::uint32_t kNicMgmtCommand = 0xb78;          // command, length, then the data words
constexpr std::uint32_t kMgmtHeartbeat = 0x0e;
constexpr std::uint32_t kMgmtPhySnapshot = 0x0c;
constexpr std::uint32_t kManagementPause = 0x4000;
constexpr std::uint32_t kRegBootSignal0c = 0x5100;
constexpr std::uint32_t kRegPatchReady = 0x5034;
constexpr std::uint32_t kRegCpuACounter = 0x501c;

// These families get function straps in apply_straps, a PHY address derived from the PCI function,
// and a copy of the function straps in NIC memory at 0xe00 when the boot code runs.
bool multi_function_family(std::uint32_t family) {
    return family == kFamilyVelka || family == kFamilyPirel || family == kFamilyDunmo;
}

// In these families the second function keeps its MAC at NVRAM 0xcc in the shared image, and
// config dword 0xc0 reads the sibling function's dword 0xbc.
bool paired_legacy_family(std::uint32_t family) { return family == 2 || family == 8 || family == 9; }

// The 10/100 PHYs of the identifier table have no gigabit abilities; one shows its link in register 24. Legacy
// family 0xc is a 10/100 chip: its PHY is one of those, showing its link in register 24 as well.
EthPhyConfig phy_config_of(EthPhyConfig config, std::uint32_t family) {
    // Masking off the revision bits lets any revision of either Hoska fast-Ethernet PHY match.
    const std::uint32_t id = sarv_ids::phy_id_of(config.id2, config.id3) & sarv_ids::kPhyRevisionMask;
    if (id == sarv_ids::kPhyHoskaFeA || id == sarv_ids::kPhyHoskaFeB || family == 0xc) config.fast_ethernet = true;
    if (id == sarv_ids::kPhyHoskaFeA || family == 0xc) config.status_in_aux_control = true;
    return config;
}

// Families 0 and 7 always get a serial EEPROM, whatever the setup asked for. The access-enable
// need holds only for the listed families and only while bit 27 of config1 is clear: family 9 with
// config1 = 0 needs it; with bit 27 set it does not.
EthNvramConfig nvram_config_of(const EthChipSetup& setup, std::uint32_t chip_rev_id) {
    EthNvramConfig config = setup.nvram;
    const std::uint32_t family = chip_rev_id >> 12;
    if (family == 0 || family == 7) config.interface = EthNvramInterface::serial_eeprom;
    const bool access_family = family == 4 || family == 6 || (family >= 8 && family <= 0xc) ||
                               sarv_ids::is_newer_family(family);
    config.needs_access_enable = access_family && (config.config1 & (1u << 27)) == 0;
    return config;
}

}  // namespace

// Built once per physical chip and shared by its functions. With an image the NVRAM gets the
// signature, four zeroed flag words and the MAC at 0x10 on family 0xc or 0x7c elsewhere. The
// setup's explicit NVRAM words are written afterwards, so they override image words at the same
// address.
EthSharedChip::EthSharedChip(const EthChipSetup& setup, std::uint32_t chip_rev_id,
                             const std::array<std::uint8_t, 6>& mac, bool has_management)
    : nvram(nvram_config_of(setup, chip_rev_id)) {
    if (setup.nvram_image) {
        nvram.set_word(0, EthNvram::kImageSignature);
        for (std::uint32_t flags : {0x9cu, 0xc4u, 0xd4u, 0xdcu}) nvram.set_word(flags, 0);  // no boot VLAN, no flags
        EthChipBlocks::put_mac_in_nvram(nvram, (chip_rev_id >> 12) == 0xc ? 0x10 : 0x7c, mac);
    }
    for (const auto& [address, word] : setup.nvram_words) {
        nvram.set_word(address, word);
    }
    for (const auto& [address, word] : setup.otp_words) {
        nvram.set_otp(address, word);
    }
    if (has_management) {
        EthMprocConfig config = setup.mproc;
        const std::uint32_t family = chip_rev_id >> 12;
        // Leffa gets the high lock layout, Casko the low one, every other family the shared one.
        config.lock_layout = family == sarv_ids::kFamilyLeffa   ? EthMprocLockLayout::high
                             : family == sarv_ids::kFamilyCasko ? EthMprocLockLayout::low
                                                                : EthMprocLockLayout::shared;
        mproc.emplace(config);
    }
}

EthChipBlocks::EthChipBlocks(EthController& owner, const EthChipSetup& setup, std::uint32_t chip_rev_id,
                             bool has_management)
    : owner_(owner),
      setup_(setup),
      chip_rev_id_(chip_rev_id),
      phy_(phy_config_of(setup.phy, chip_rev_id >> 12)),
      rings_(owner, chip_rev_id),
      datapath_(owner, chip_rev_id),
      filters_(owner, chip_rev_id),
      queues_(owner),
      wake_(owner),
      shared_(std::make_shared<EthSharedChip>(setup, chip_rev_id, owner.board().mac_address, has_management)) {
    const std::uint32_t family = chip_rev_id_ >> 12;
    phy_address_ = setup_.phy_address;
    // A zero address in the setup means derive it: multi-function chips use the function number
    // plus 8 on SerDes boards or plus 1 on copper, so function 1 on a SerDes board answers at 9;
    // other families use 1.
    if (phy_address_ == 0) {
        phy_address_ = multi_function_family(family) ? setup_.pci_function + (setup_.serdes ? 8 : 1) : 1;
    }
    // Without a PHY present nothing answers on the MI bus at that address, although phy_ is still
    // configured and given a partner.
    if (setup_.phy_present) {
        mi_.attach(phy_address_, &phy_);
    }
    // The partner is set at time 0, before the machine's clock has reached this block.
    phy_.set_partner(setup_.partner, 0);
    // A link change shows in the MAC status register's link-changed bit (bit 12) and, as link attention, in the
    // status block's link-changed bit with an interrupt.
    phy_.on_link_change([this](bool) {
        owner_.set_register(kRegMacStatus, owner_.register_value(kRegMacStatus) | kMacStatusLinkChanged);
        rings_.set_link_changed();
        rings_.publish();
    });
    // Only SerDes boards get the port; its link changes are reported the same way as the copper
    // PHY's.
    if (setup_.serdes) {
        serdes_.emplace();
        serdes_->set_partner(setup_.fibre_partner);
        serdes_->on_link_change([this] {
            owner_.set_register(kRegMacStatus, owner_.register_value(kRegMacStatus) | kMacStatusLinkChanged);
            rings_.set_link_changed();
            rings_.publish();
        });
    }
    // Complaints from the MI bus, the NVRAM and the management processor all become machine
    // violations under this controller's name.
    mi_.on_complaint([this](const std::string& message) { report(message); });
    shared_->nvram.on_complaint([this](const std::string& message) { report(message); });
    if (shared_->mproc) {
        shared_->mproc->on_complaint([this](const std::string& message) { report(message); });
    }
    // This function registers itself as a user of the chip; sibling() searches this list.
    shared_->functions.push_back(&owner_);

    // Straps and setup registers first, then the power-on registers, which therefore win at shared
    // offsets. Only the constructor writes the power-on registers: a core reset reapplies the
    // straps alone.
    apply_straps();
    for (const auto& [offset, value] : setup_.power_on_registers) owner_.set_register(offset, value);
    // Registering as a listener is what makes on_clock run; with no current machine the block
    // never settles on its own.
    if (host::Machine* machine = host::Machine::current_or_null()) machine->add_listener(this);
}

EthChipBlocks::~EthChipBlocks() {
    if (host::Machine* machine = host::Machine::current_or_null()) machine->remove_listener(this);
}

// Writes the function number into the strap register at a family-specific position: Velka bit 29,
// Pirel bits 30-31, Dunmo bit 30. Pirel function 2, for example, gives 0x80000000. Velka revision
// 0 shows the SerDes strap in a register of its own.
void EthChipBlocks::apply_straps() {
    const std::uint32_t family = chip_rev_id_ >> 12;
    // Straps the multi-function chips show: function number and SerDes port.
    if (multi_function_family(family)) {
        std::uint32_t straps = 0;
        if (family == kFamilyVelka) straps |= (setup_.pci_function & 1) << 29;
        if (family == kFamilyPirel) straps |= (setup_.pci_function & 3) << 30;
        if (family == kFamilyDunmo) straps |= (setup_.pci_function & 1) << 30;
        owner_.set_register(kRegFunctionStraps, straps);
        if (family == kFamilyVelka && (chip_rev_id_ & 0xfff) == 0) {
            owner_.set_register(kRegSerdesStrapVelka0, setup_.serdes ? 0x20 : 0);
        } else {
            owner_.set_register(kRegSerdesStrap, setup_.serdes ? 0x100 : 0);
        }
    }
    // The setup's registers go after the straps, so they override them, and a core reset writes
    // them again.
    for (const auto& [offset, value] : setup_.registers) {
        owner_.set_register(offset, value);
    }
}

// Needs a current machine, unlike report(), which does nothing without one.
std::uint64_t EthChipBlocks::now() const { return host::Machine::current().now_ns(); }

void EthChipBlocks::report(const std::string& message) const {
    if (host::Machine* machine = host::Machine::current_or_null()) {
        machine->violation(owner_.name(), message);
    }
}

// The first other function on the shared chip, or nullptr when this function is alone.
EthController* EthChipBlocks::sibling() const {
    for (EthController* function : shared_->functions) {
        if (function != &owner_) return function;
    }
    return nullptr;
}

// The chip this function built in its constructor is dropped in favour of the sibling's, so from
// now on both functions see one NVRAM and one management processor.
void EthChipBlocks::share_chip_with(EthChipBlocks& sibling) {
    shared_ = sibling.shared_;
    shared_->functions.push_back(&owner_);
    // The paired legacy chips keep the second function's address further on in the one NVRAM.
    if (paired_legacy_family(chip_rev_id_ >> 12) && setup_.nvram_image) {
        put_mac_in_nvram(shared_->nvram, 0xcc, owner_.board().mac_address);
    }
    mi_.on_complaint([this](const std::string& message) { report(message); });
}

// Packs the MAC into two NVRAM words: 02:1F:3C:00:00:01 gives 0x1F020000 at the offset and
// 0x0100003C four bytes on.
void EthChipBlocks::put_mac_in_nvram(EthNvram& nvram, std::uint32_t offset, const std::array<std::uint8_t, 6>& mac) {
    nvram.set_word(offset, (std::uint32_t{mac[1]} << 24) | (std::uint32_t{mac[0]} << 16));
    nvram.set_word(offset + 4, (std::uint32_t{mac[5]} << 24) | (std::uint32_t{mac[4]} << 16) |
                                   (std::uint32_t{mac[3]} << 8) | mac[2]);
}

// Fills the boot code's NIC memory block as it stands after a reset. The setup's nic_memory
// entries are written last, so they override anything written before.
void EthChipBlocks::run_boot_code() {
    const std::uint32_t family = chip_rev_id_ >> 12;
    const auto& mac = owner_.board().mac_address;
    owner_.set_nic_memory(0xb54, setup_.boot_signature ? sarv_ids::kBootSignature : 0);
    std::uint32_t config = setup_.boot_config;
    // When config bits 4-5 are both clear a default is supplied: 0x20 on SerDes boards, 0x10
    // otherwise.
    if ((config & 0x30) == 0) config |= setup_.serdes ? 0x20 : 0x10;
    owner_.set_nic_memory(0xb58, config);
    owner_.set_nic_memory(0xb5c, setup_.boot_version << 16);
    owner_.set_nic_memory(0xd34, setup_.boot_d34);
    owner_.set_nic_memory(0xd38, setup_.boot_d38);
    owner_.set_nic_memory(0xd3c, setup_.boot_d3c);
    std::uint32_t phy_word = 0;
    // The PHY identifier is published only when the setup asks for it and a PHY is present;
    // otherwise the word is zero.
    if (setup_.boot_phy_id && setup_.phy_present) {
        phy_word = (std::uint32_t{setup_.phy.id2} << 16) | setup_.phy.id3;
    }
    owner_.set_nic_memory(0xb74, phy_word);
    if (setup_.boot_mac) {
        // The signature goes in the top half of the first word, followed by the MAC's first two
        // bytes; for 02:1F:3C:00:00:01 the low half is 0x021F and the second word is 0x3C000001.
        owner_.set_nic_memory(0xc14, (std::uint32_t{sarv_ids::kMacSignature} << 16) | (std::uint32_t{mac[0]} << 8) |
                                         mac[1]);
        owner_.set_nic_memory(0xc18, (std::uint32_t{mac[2]} << 24) | (std::uint32_t{mac[3]} << 16) |
                                         (std::uint32_t{mac[4]} << 8) | mac[5]);
    } else {
        owner_.set_nic_memory(0xc14, 0);
        owner_.set_nic_memory(0xc18, 0);
    }
    if (multi_function_family(family)) {
        // Keeps the high half of the strap register's current value, with the strap register's own
        // offset in the low half.
        owner_.set_nic_memory(0xe00, (owner_.register_value(kRegFunctionStraps) & 0xffff0000u) | kRegFunctionStraps);
    }
    for (const auto& [address, value] : setup_.nic_memory) {
        owner_.set_nic_memory(address, value);
    }
}

// Its own settling (boot code, management pause) comes first, then the PHY, the SerDes port and
// the wake logic, all against the same time.
void EthChipBlocks::on_clock(std::uint64_t now_ns) {
    settle(now_ns);
    phy_.settle(now_ns);
    if (serdes_) serdes_->settle(now_ns);
    wake_.on_clock(now_ns);
}

// The wake logic hears only about cable changes; a change in any other partner field does not
// reach it.
void EthChipBlocks::set_partner(const EthCopperPartner& partner) {
    const bool had_cable = phy_.partner().cable;
    phy_.set_partner(partner, now());
    // On a fibre board the cable is the fibre: pulling it takes the light away.
    if (serdes_ && serdes_->partner().cable != partner.cable) {
        EthFibrePartner fibre = serdes_->partner();
        fibre.cable = partner.cable;
        serdes_->set_partner(fibre, now());
    }
    if (had_cable != partner.cable) wake_.link_changed();
}

void EthChipBlocks::set_fibre_partner(const EthFibrePartner& partner) {
    if (serdes_) serdes_->set_partner(partner, now());
}

// The chip's own work that finishes after a while: the boot code after a reset, the firmware's pause answer.
void EthChipBlocks::settle(std::uint64_t now_ns) {
    // A zero deadline means no boot pending. Clearing it before running the boot code makes each
    // reset run it exactly once.
    if (boot_done_at_ns_ != 0 && now_ns >= boot_done_at_ns_) {
        boot_done_at_ns_ = 0;
        run_boot_code();
        // The bootcode_silent fault still lets the boot code fill NIC memory, but no completion
        // signal is given.
        if (!faults_.bootcode_silent) {
            // Family 0xc signals completion with bit 26 of a register. The others write the
            // complement of the signature to the mailbox, but only when the signature was there
            // before the reset or is there now.
            if ((chip_rev_id_ >> 12) == 0xc) {
                owner_.set_register(kRegBootSignal0c, owner_.register_value(kRegBootSignal0c) | (1u << 26));
            } else if (boot_saw_signature_ || owner_.nic_memory(kNicBootMailbox) == sarv_ids::kBootSignature) {
                owner_.set_nic_memory(kNicBootMailbox, ~sarv_ids::kBootSignature);
            }
        }
    }
    // When the answer is due the pause bit is cleared and the command left in NIC memory is taken.
    if (management_pause_at_ns_ != 0 && now_ns >= management_pause_at_ns_) {
        management_pause_at_ns_ = 0;
        owner_.set_register(kRegManagementEvent, owner_.register_value(kRegManagementEvent) & ~kManagementPause);
        take_mgmt_command();
    }
}

// A command counts as a heartbeat or a PHY snapshot only when its length matches (4 and 0x10); any
// other command, or a known one with the wrong length, counts as other. Only a heartbeat's first
// data word is kept.
void EthChipBlocks::take_mgmt_command() {
    const std::uint32_t command = owner_.nic_memory(kNicMgmtCommand);
    const std::uint32_t length = owner_.nic_memory(kNicMgmtCommand + 4);
    if (command == kMgmtHeartbeat && length == 4) {
        ++mgmt_commands_.heartbeats;
        mgmt_commands_.last_keepalive = owner_.nic_memory(kNicMgmtCommand + 8);
    } else if (command == kMgmtPhySnapshot && length == 0x10) {
        ++mgmt_commands_.phy_snapshots;
    } else {
        ++mgmt_commands_.other;
    }
}

// Overwrites both DMA status registers directly, replacing whatever they held.
void EthChipBlocks::inject_dma_error(std::uint32_t read_status, std::uint32_t write_status) {
    owner_.set_register(kRegReadDmaStatus, read_status);
    owner_.set_register(kRegWriteDmaStatus, write_status);
}

// The send engine stays held until the next core reset releases it.
void EthChipBlocks::hang_send_engine() {
    faults_.send_engine_hung = true;
    datapath_.hold_transmit(true);
}

// A core reset: registers and the chip's PCI state back to their defaults, both processors restarted, the NVRAM
// interface reset, and the boot code run again (it answers a reset signature it finds at 0xb50 when done).
void EthChipBlocks::core_reset() {
    ++core_resets_;
    // The reset signature is sampled before the register file is reset: on family 0xc it sits in a
    // register that the reset returns to its default.
    const bool family_c = (chip_rev_id_ >> 12) == 0xc;
    boot_saw_signature_ = family_c ? (owner_.register_value(kRegBootSignal0c) & (1u << 27)) != 0
                                   : owner_.nic_memory(kNicBootMailbox) == sarv_ids::kBootSignature;
    owner_.reset_register_file();
    wake_.core_reset();
    rings_.reset();
    filters_.reset();
    rings_.clear_status();
    datapath_.reset();
    queues_.reset();
    if (faults_.send_engine_hung) {
        faults_.send_engine_hung = false;
        datapath_.hold_transmit(false);
    }
    // Straps and setup registers are written again because the register file has just been reset
    // to defaults.
    apply_straps();
    shared_->nvram.core_reset();
    mi_.write_mode(0xc0000);
    // A pending stable-read answer and a pending management pause are dropped; the boot code will
    // run from settle once boot_ns has passed.
    stable_request_pending_ = false;
    management_pause_at_ns_ = 0;
    boot_done_at_ns_ = now() + times_.boot_ns;
}

// Returns true when this block supplies the value and false to leave the read to the register
// file. The order of checks sets precedence, with the filters first.
bool EthChipBlocks::read_register(std::uint32_t offset, std::uint32_t& value) {
    if (filters_.read_register(offset, value)) return true;
    if (offset == kRegSendDescProgress || offset == kRegSendSelectProgress) {
        value = datapath_.send_consumer(0);
        return true;
    }
    if (offset == kRegPatchReady) {
        value = faults_.patch_not_ready ? 0 : 1;
        return true;
    }
    if (offset == kRegQueueReset && faults_.queue_reset_stalls) {
        value = 0xffffffff;
        return true;
    }
    // Each read of an unstable register adds a growing count to its stored value, up to the
    // configured limit: with a limit of 3, successive reads give v, v+1, v+2, v+3, v+3.
    if (auto it = setup_.unstable_reads.find(offset); it != setup_.unstable_reads.end()) {
        const std::uint32_t reads = reads_of_unstable_[offset]++;
        value = owner_.register_value(offset) + (reads < it->second ? reads : it->second);
        return true;
    }
    if (offset == kRegMiComm) {
        value = mi_.read_comm(now());
        return true;
    }
    if (serdes_ && EthSerdesPort::handles(offset)) {
        // A read of the timer stalls the machine first. The port may decline an offset, in which
        // case the checks below continue.
        if (offset == EthSerdesPort::kRegTimer) host::Machine::current().stall(EthSerdesPort::kTimerReadNs);
        if (auto answered = serdes_->read(offset, now())) {
            value = *answered;
            return true;
        }
    }
    if (offset == kRegMiMode) {
        value = mi_.read_mode();
        return true;
    }
    if (EthNvram::handles(offset)) {
        // Before every access the NVRAM is told whether the boot code is running, taken as
        // processor A not halted.
        shared_->nvram.set_bootcode_running((owner_.register_value(kRegCpuAMode) & kCpuHalted) == 0);
        value = shared_->nvram.read(offset, now());
        return true;
    }
    if (offset == kRegLocalControl) {
        value = shared_->nvram.local_control_read(owner_.register_value(offset));
        return true;
    }
    // Once the answer is due, it is written to the mailbox before returning false, so it is
    // already in NIC memory when this read is served without this block.
    if (offset == kNicMemoryView + kNicBootMailbox && stable_request_pending_ && now() >= stable_answer_at_ns_) {
        stable_request_pending_ = false;
        owner_.set_nic_memory(kNicBootMailbox, ~sarv_ids::kStableReadPauseRequest);
    }
    return false;
}

// Maps a register offset to an interrupt vector, or -1. Vectors 0-4 sit at 0x204 + 8v. Vectors
// 5-16 alternate between two formulas, so pairs swap places: vector 5 is at 0x22c and vector 6 at
// 0x228.
int EthChipBlocks::mailbox_vector(std::uint32_t offset, bool family_c) {
    // Family 0xc has no many-vector mode: its mailboxes are those of vectors 0-4, and the same block holds the
    // standard producer (0x586c) and the return consumers (0x5884 + 8r).
    if (family_c) return offset >= 0x5804 && offset <= 0x5824 && (offset - 0x5804) % 8 == 0
                              ? static_cast<int>((offset - 0x5804) / 8) : -1;
    if (offset >= 0x204 && offset <= 0x224 && (offset - 0x204) % 8 == 0) return static_cast<int>((offset - 0x204) / 8);
    for (unsigned v = 5; v <= 16; ++v) {
        const std::uint32_t at = (v % 2 == 0) ? 0x210 + 4 * v : 0x218 + 4 * v;
        if (offset == at) return static_cast<int>(v);
    }
    return -1;
}

bool EthChipBlocks::write_register(std::uint32_t offset, std::uint32_t value) {
    if (filters_.write_register(offset, value)) return true;
    if (const int vector = mailbox_vector(offset, (chip_rev_id_ >> 12) == 0xc); vector >= 0) {
        // Writing 1 masks the vector. Any other value unmasks it and records its top byte as the
        // acknowledged tag, so 0x05000000 unmasks with tag 5; masking leaves the last tag in
        // place.
        masked_[static_cast<unsigned>(vector)] = value == 1;
        if (value != 1) acked_tag_[static_cast<unsigned>(vector)] = value >> 24;
        owner_.set_register(offset, value);  // the register file keeps the last value
        rings_.vector_written(static_cast<unsigned>(vector), value);
        return true;
    }
    // Setting bit 0 triggers a core reset, and the written value itself is not stored.
    if (offset == kRegMiscConfig && (value & 1) != 0) {
        core_reset();
        return true;
    }
    // The stuck-processor faults drop the halt bit, so the processor keeps running whatever was
    // written.
    if ((offset == kRegCpuAMode && faults_.processor_a_stuck) || (offset == kRegCpuBMode && faults_.processor_b_stuck)) {
        owner_.set_register(offset, value & ~kCpuHalted);
        return true;
    }
    if (offset == kRegCpuACounter && faults_.program_counter_reads_zero) {
        owner_.set_register(offset, 0);
        return true;
    }
    // The buffer-manager stall clears bit 1 of the write, and a stuck block forces bit 1 on.
    if (offset == kRegBufferManager && faults_.buffer_manager_stalls) {
        owner_.set_register(offset, value & ~2u);
        return true;
    }
    if (faults_.stuck_blocks.count(offset) != 0) {
        owner_.set_register(offset, value | 2u);
        return true;
    }
    // There is no return here: the write carries on down the chain, and the register file keeps
    // the pause bit until settle clears it.
    if (offset == kRegManagementEvent && (value & kManagementPause) != 0 && !faults_.management_pause_silent) {
        management_pause_at_ns_ = now() + times_.management_pause_ns;
    }
    if (offset == kRegMiComm) {
        mi_.write_comm(value, now());
        return true;
    }
    // The port may decline a write, in which case it falls through to the checks below.
    if (serdes_ && EthSerdesPort::handles(offset) && serdes_->write(offset, value, now())) return true;
    if (offset == kRegMiMode) {
        mi_.write_mode(value);
        return false;  // the register file keeps it too
    }
    // With the skew a write into the NIC memory view lands four bytes lower: view offset 0x10
    // reaches NIC memory 0x0c.
    if (setup_.direct_view_write_skew && offset >= kNicMemoryView + 4 && offset < kRegisterSpaceSize) {
        owner_.set_nic_memory(offset - kNicMemoryView - 4, value);
        return true;
    }
    if (EthNvram::handles(offset)) {
        shared_->nvram.set_bootcode_running((owner_.register_value(kRegCpuAMode) & kCpuHalted) == 0);
        shared_->nvram.write(offset, value, now());
        return true;
    }
    if (offset == kRegLocalControl) {
        shared_->nvram.local_control_written(value);  // the general-purpose outputs drive the write protection
        // Without the set-interrupt bit the register file stores the value unchanged.
        if ((value & kLocalControlSetInterrupt) == 0) return false;
        owner_.set_register(offset, value & ~kLocalControlSetInterrupt);  // the bit does not stay set
        owner_.raise_interrupt(0);
        return true;
    }
    // Offsets watched by both the queues and the rings reach both blocks, which is why this check
    // comes before the rings-only one.
    if (queues_.watches(offset)) {
        owner_.set_register(offset, value);
        if (EthRings::watches(offset)) rings_.register_written(offset, value);
        queues_.register_written(offset, value);
        return true;
    }
    if (EthRings::watches(offset)) {
        owner_.set_register(offset, value);
        rings_.register_written(offset, value);
        return true;
    }
    if (datapath_.watches(offset)) {
        owner_.set_register(offset, value);
        datapath_.register_written(offset, value);
        return true;
    }
    return false;
}

// Returns nullopt for any dword this block does not answer. On paired legacy chips, dword 0xc0
// mirrors the sibling's 0xbc, or reads 0 when there is no sibling.
std::optional<std::uint32_t> EthChipBlocks::read_config(std::uint32_t offset) {
    const std::uint32_t family = chip_rev_id_ >> 12;
    if (offset == 0xc0 && paired_legacy_family(family)) {
        EthController* other = sibling();
        return other == nullptr ? 0u : other->config_dword(0xbc);
    }
    return std::nullopt;
}

// Without a management processor, reads return all ones and writes are dropped.
std::uint32_t EthChipBlocks::management_read(std::uint32_t offset) {
    return shared_->mproc ? shared_->mproc->read(offset, now()) : 0xffffffffu;
}

void EthChipBlocks::management_write(std::uint32_t offset, std::uint32_t value) {
    if (shared_->mproc) shared_->mproc->write(offset, value, now());
}

// Only the boot mailbox matters here. A stable-read request arms the answer only while processor A
// runs and the setup answers such requests; any other write cancels a pending answer.
void EthChipBlocks::nic_memory_written(std::uint32_t address, std::uint32_t value) {
    if (address != kNicBootMailbox) return;
    bool running = (owner_.register_value(kRegCpuAMode) & kCpuHalted) == 0;
    if (value == sarv_ids::kStableReadPauseRequest && running && setup_.stable_read_answers) {
        stable_request_pending_ = true;
        stable_answer_at_ns_ = now() + kStableAnswerNs;
    } else {
        stable_request_pending_ = false;
    }
}

}  // namespace devices
