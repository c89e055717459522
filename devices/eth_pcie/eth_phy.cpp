// The MII PHY model and the MI communication register: reset timing, power-down, DSP, shadows and busy time.
#include "devices/eth_pcie/eth_phy.h"

namespace devices {

namespace {
constexpr std::uint16_t kBmcrDefault = 0x1140;     // auto-negotiation on, full duplex, 1000 Mb/s selected
constexpr std::uint16_t kBmsrBase = 0x7949;        // 10/100 abilities, extended status, extended capability
constexpr std::uint16_t kBmsrLink = 0x0004;
constexpr std::uint16_t kBmsrAnComplete = 0x0020;
constexpr std::uint16_t kBmcrSelfClearing = 0x0200;  // restart auto-negotiation
constexpr std::uint16_t kBmcrLoopback = 0x4000;
constexpr std::uint16_t kBmcrSpeed100 = 0x2000;
constexpr std::uint16_t kBmcrAutoneg = 0x1000;
constexpr std::uint16_t kBmcrFullDuplex = 0x0100;
constexpr std::uint16_t kBmcrSpeed1000 = 0x0040;
// Bits of register 0 whose change in write() restarts the link. 0x0800 is the power-down bit, so
// powering down or waking the PHY also drops the link and starts a new resolution.
constexpr std::uint16_t kBmcrLinkBits = kBmcrLoopback | kBmcrSpeed100 | kBmcrAutoneg | 0x0800 | kBmcrFullDuplex |
                                        kBmcrSpeed1000;
// ORed into the partner's base page as register 5 reports it.
constexpr std::uint16_t kPageAcknowledge = 0x4000;
constexpr unsigned kRegPartner = 5;
constexpr unsigned kRegGigStatus = 10;
constexpr unsigned kRegMmdControl = 13;
constexpr unsigned kRegMmdData = 14;
constexpr unsigned kRegExtStatus = 17;
constexpr std::uint16_t kExtStatusLocked = 0x0100;
constexpr std::uint16_t kExtStatusDownshift = 0x4000;  // read-only: the link came up below the best common speed
constexpr unsigned kRegDspData = 21;
constexpr unsigned kRegDspMacro = 22;
constexpr unsigned kRegDspAddress = 23;
constexpr unsigned kRegAuxControl = 24;
constexpr unsigned kRegAuxStatus = 25;
constexpr unsigned kRegInterruptStatus = 26;
constexpr unsigned kRegShadow = 28;
constexpr std::uint16_t kMacroBusy = 0x1000;
// Macro commands are compared against the whole value of register 22, not tested as bit masks.
constexpr std::uint16_t kMacroLoad = 0x0002;
constexpr std::uint16_t kMacroRead = 0x0802;
// Register 23 bit that routes the data port to the test-pattern engine; bits 14-13 of the same
// register pick one of the four channels.
constexpr std::uint16_t kDspPatternWindow = 0x0200;
// Writing exactly 0x0007 to this DSP word starts a cable measurement; kDspCableDone is set in the
// stored word when it finishes.
constexpr std::uint16_t kDspCableControl = 0x0f10;
constexpr std::uint16_t kDspCableDone = 0x0200;
constexpr unsigned kShadowEnergy = 0x1f;
constexpr std::uint16_t kEnergyDetected = 0x20;
constexpr unsigned kMmdEee = 7;
// MMD device 7, address 0x3c holds the EEE advertisement that settle() reads. Address 0x803e is
// not stored; read() computes it from the resolved link.
constexpr std::uint16_t kMmdEeeAdvertise = 0x3c;
constexpr std::uint16_t kMmdEeeResolution = 0x803e;

// Maps a speed and duplex to its base-page ability bit: 10 half 0x20, 10 full 0x40, 100 half 0x80,
// 100 full 0x100. Any speed other than 10 is treated as 100; the caller has already excluded 1000.
std::uint16_t ability_of(unsigned speed, bool full) {
    if (speed == 10) return full ? 0x40 : 0x20;
    return full ? 0x100 : 0x80;
}

// Auto-negotiation between two auto-negotiating ends: the best common ability.
EthPhyLink negotiate(std::uint16_t advertisement, std::uint16_t gig_control, const EthCopperPartner& partner) {
    EthPhyLink link;
    link.autonegotiated = true;
    link.partner_page = static_cast<std::uint16_t>(partner.abilities | kPageAcknowledge);
    // The partner's register 9 bits 9-8 become register 10 bits 11-10: 0x0300 << 2 gives 0x0c00.
    link.partner_gig = static_cast<std::uint16_t>((partner.gig_abilities & 0x300) << 2);
    // gig_control is the local register 9, or 0 for a 10/100 PHY. With both sides at the default
    // 0x0300 this gives 0x200, so the link comes up at 1000 full. Gigabit outranks every 10/100
    // ability.
    const std::uint16_t gig = gig_control & partner.gig_abilities;
    const std::uint16_t common = advertisement & partner.abilities;
    if (gig & 0x200) {
        link.speed = 1000, link.full = true;
    } else if (gig & 0x100) {
        link.speed = 1000, link.full = false;
    } else if (common & 0x100) {
        link.speed = 100, link.full = true;
    } else if (common & 0x80) {
        link.speed = 100, link.full = false;
    } else if (common & 0x40) {
        link.speed = 10, link.full = true;
    } else if (common & 0x20) {
        link.speed = 10, link.full = false;
    } else {
        // No common ability: the link is down, and the result is not marked autonegotiated and
        // carries no partner page.
        return EthPhyLink{};
    }
    link.up = true;
    return link;
}

}  // namespace

EthPhyLink eth_phy_resolve(std::uint16_t control, std::uint16_t advertisement, std::uint16_t gig_control,
                           const EthCopperPartner& partner) {
    // The link stays down with no cable, with a silent partner, or with the local PHY powered down
    // (0x0800) or in loopback.
    if (!partner.cable || !partner.answers || (control & (0x0800 | kBmcrLoopback)) != 0) return {};
    const bool local_auto = (control & kBmcrAutoneg) != 0;
    if (local_auto && partner.autoneg) return negotiate(advertisement, gig_control, partner);
    EthPhyLink link;
    if (local_auto) {
        // Parallel detection of a forced partner: its speed at half duplex, when advertised; never 1000 Mb/s.
        const std::uint16_t speed_bits = partner.forced_speed == 10 ? 0x60 : 0x180;
        if (partner.forced_speed == 1000 || (advertisement & speed_bits) == 0) return {};
        link.speed = partner.forced_speed;
        link.full = false;
        link.partner_page = ability_of(partner.forced_speed, false);
        link.up = true;
        return link;
    }
    // A forced local mode takes its speed from the control bits: the 1000 bit wins over the 100
    // bit, and with neither set the speed is 10.
    const unsigned speed = (control & kBmcrSpeed1000) != 0 ? 1000 : (control & kBmcrSpeed100) != 0 ? 100 : 10;
    const bool full = (control & kBmcrFullDuplex) != 0;
    // Against a forced partner only the speed is compared. Duplex comes from the local control
    // register, and the result is not autonegotiated and has no partner page.
    if (partner.autoneg) {
        // The partner detects our forced speed (1000 Mb/s only against its own 1000BASE-T abilities).
        const bool offered = speed == 1000 ? (partner.gig_abilities & 0x300) != 0
                                           : (partner.abilities & (speed == 10 ? 0x60 : 0x180)) != 0;
        if (!offered) return {};
    } else if (partner.forced_speed != speed) {
        return {};
    }
    link.speed = speed;
    link.full = full;
    link.up = true;
    return link;
}

// Power-down is applied after the defaults are loaded. The first resolution falls due autoneg_ns
// after time zero, whatever mode is configured.
EthPhy::EthPhy(EthPhyConfig config) : config_(config) {
    load_defaults();
    if (config_.start_powered_down) {
        regs_[0] |= kBmcrPowerDown;
    }
    negotiation_due_ns_ = config_.autoneg_ns;
}

// Restores the register file, shadows, DSP, MMD and pattern storage. The link, partner, reset
// deadline and counters are kept. Register 4 = 0x01e1 advertises all four 10/100 abilities, and
// register 9 = 0x0300 advertises both 1000 abilities.
void EthPhy::load_defaults() {
    regs_.fill(0);
    regs_[0] = kBmcrDefault;
    regs_[1] = kBmsrBase;
    regs_[2] = config_.id2;
    regs_[3] = config_.id3;
    regs_[4] = 0x01e1;
    regs_[9] = 0x0300;
    regs_[15] = 0x3000;
    shadow28_.fill(0);
    aux_shadow_.fill(0);
    dsp_.clear();
    mmd_.clear();
    shadow28_select_ = 0;
    aux_select_ = 0;
    for (auto& channel : patterns_) channel.clear();
}

bool EthPhy::in_reset(std::uint64_t now_ns) const {
    // With the stuck fault, the PHY reports reset forever once any reset has been written.
    // Otherwise it stays in reset until reset_until_ns_, which is 0 before the first reset.
    return config_.stuck_in_reset ? resets_ > 0 : now_ns < reset_until_ns_;
}

void EthPhy::take_link(const EthPhyLink& link) {
    const bool was_up = link_.up;
    // A drop from up to down sets the latch, so the next register-1 read shows the link lost even
    // if it has come back since. The counter and callback fire only when the up/down state
    // changes, not on a speed change.
    if (was_up && !link.up) link_latched_down_ = true;
    link_ = link;
    if (was_up != link.up) {
        ++link_changes_;
        if (link_report_) link_report_(link.up);
    }
}

// The link drops and the two ends start again: auto-negotiation or a forced mode, after a reset has finished.
void EthPhy::restart_link(std::uint64_t now_ns) {
    take_link(EthPhyLink{});
    // Timing starts when any running reset ends. A reset written at 1000 ns with reset_ns 300000
    // ends at 301000, so auto-negotiation is due at 2301000.
    const std::uint64_t from = now_ns > reset_until_ns_ ? now_ns : reset_until_ns_;
    // The auto-negotiation delay applies only when both ends auto-negotiate. Parallel detection
    // and forced modes use forced_link_ns.
    const bool autoneg = (regs_[0] & kBmcrAutoneg) != 0 && partner_.autoneg;
    negotiation_due_ns_ = from + (autoneg ? config_.autoneg_ns : config_.forced_link_ns);
}

void EthPhy::settle(std::uint64_t now_ns) {
    // A due time of 0 means nothing is pending. Resolution also waits while the PHY is in reset,
    // so a stuck reset never produces a link.
    if (negotiation_due_ns_ == 0 || now_ns < negotiation_due_ns_ || in_reset(now_ns)) return;
    negotiation_due_ns_ = 0;
    EthPhyLink link = eth_phy_resolve(regs_[0], regs_[4], config_.fast_ethernet ? 0 : regs_[9], partner_);
    if (link.up && link.autonegotiated && partner_.eee) {
        const std::uint16_t advertised = mmd(kMmdEee, kMmdEeeAdvertise);
        // EEE resolves only on an autonegotiated link: advertisement bit 0x4 at 1000 Mb/s, 0x2 at
        // 100 Mb/s, never at 10 Mb/s.
        link.eee = (link.speed == 1000 && (advertised & 0x4) != 0) || (link.speed == 100 && (advertised & 0x2) != 0);
    }
    take_link(link);
}

void EthPhy::set_partner(const EthCopperPartner& partner, std::uint64_t now_ns) {
    partner_ = partner;
    restart_link(now_ns);
}

void EthPhy::set_link(bool up) {
    partner_.cable = up;
    // Without a clock, the restart is timed from the reset deadline. When no reset is pending that
    // deadline is usually in the past, so the next access resolves the link.
    restart_link(reset_until_ns_);
}

std::uint16_t EthPhy::dsp(std::uint16_t address) const {
    auto it = dsp_.find(address);
    return it == dsp_.end() ? 0 : it->second;
}

std::uint16_t EthPhy::mmd(unsigned device, std::uint16_t address) const {
    // MMD registers are keyed by device in the upper 16 bits and address in the lower 16; absent
    // entries read as 0.
    auto it = mmd_.find((device << 16) | address);
    return it == mmd_.end() ? 0 : it->second;
}

std::uint16_t EthPhy::aux_status() const {
    if (!link_.up) return 0;
    std::uint16_t code = 0;
    if (link_.speed == 10) code = link_.full ? 2 : 1;
    if (link_.speed == 100) code = link_.full ? 5 : 3;
    if (link_.speed == 1000) code = link_.full ? 7 : 6;
    // The speed code sits in bits 10-8 and bit 2 marks link up: 1000 full gives 0x0704. A down
    // link reads 0.
    return static_cast<std::uint16_t>((code << 8) | 0x0004);
}

// Register 21: the DSP word at register 23, or the test-pattern engine's read-back.
std::uint16_t EthPhy::read_dsp_port() {
    const std::uint16_t address = regs_[kRegDspAddress];
    if (regs_[kRegDspMacro] == kMacroRead && (address & kDspPatternWindow) != 0) {
        // The channel comes from register 23 bits 14-13. The read index is shared by all channels
        // and is only reset by writing the read macro. Reads past the stored words return 0. The
        // faulty channel flips bit 0 on odd-indexed words: the second, fourth and so on.
        const unsigned channel = (address >> 13) & 3;
        const auto& words = patterns_[channel];
        std::uint16_t value = pattern_read_ < words.size() ? words[pattern_read_] : 0;
        if (static_cast<int>(channel) == config_.pattern_fault_channel && pattern_read_ % 2 == 1) value ^= 0x1;
        ++pattern_read_;
        return value;
    }
    return dsp(address);
}

void EthPhy::write_dsp_port(std::uint16_t value) {
    const std::uint16_t address = regs_[kRegDspAddress];
    if (regs_[kRegDspMacro] == kMacroLoad && (address & kDspPatternWindow) != 0) {
        auto& words = patterns_[(address >> 13) & 3];
        // A load keeps at most six words per channel; further writes are dropped.
        if (words.size() < 6) words.push_back(value);
        return;
    }
    dsp_[address] = value;
    if (address == kDspCableControl && value == 0x0007) {
        // A cable measurement: done at once, the four pair lengths in DSP 0x0F12 and 0x0F13.
        const auto& m = partner_.pair_lengths;
        dsp_[address] = static_cast<std::uint16_t>(value | kDspCableDone);
        // Pair 0 goes in the low byte and pair 1 in the high byte; the default lengths give
        // 0x0505.
        dsp_[0x0f12] = static_cast<std::uint16_t>(m[0] | (m[1] << 8));
        dsp_[0x0f13] = static_cast<std::uint16_t>(m[2] | (m[3] << 8));
    }
}

std::uint16_t EthPhy::read(unsigned reg, std::uint64_t now_ns) {
    // Settling first makes the value reflect any link resolution that fell due before this access.
    settle(now_ns);
    reg &= 31;
    std::uint16_t value = regs_[reg];
    switch (reg) {
    case 0:
        // The reset bit is never stored. It shows only while the reset lasts.
        value = in_reset(now_ns) ? static_cast<std::uint16_t>(value | kBmcrReset) : value;
        break;
    case 1:
        // Register 1 is rebuilt on each read; the stored word is ignored.
        value = kBmsrBase;
        // The link bit latches low: a link lost since the last read shows once.
        if (link_.up && !link_latched_down_ && !powered_down()) value |= kBmsrLink;
        if (link_.up && link_.autonegotiated) value |= kBmsrAnComplete;
        // The read consumes the latch, so only the first read after a drop shows the link down.
        link_latched_down_ = false;
        break;
    case kRegPartner:
        // Partner registers read 0 while the link is down.
        value = link_.up ? link_.partner_page : 0;
        break;
    case kRegGigStatus:
        value = link_.up ? link_.partner_gig : 0;
        break;
    case kRegMmdData:
        if (mmd_device_ == kMmdEee && mmd_address_ == kMmdEeeResolution) {
            // The EEE resolution reads 4 for 1000 Mb/s and 2 for 100 Mb/s.
            value = link_.eee ? (link_.speed == 1000 ? 4 : 2) : 0;
        } else {
            value = mmd(mmd_device_, mmd_address_);
        }
        break;
    case kRegExtStatus:
        value = static_cast<std::uint16_t>(link_.up ? (value | kExtStatusLocked) : (value & ~kExtStatusLocked));
        value = static_cast<std::uint16_t>(value & ~kExtStatusDownshift);  // the model never downshifts
        break;
    case kRegDspData:
        value = read_dsp_port();
        break;
    case kRegDspMacro:
        // Busy shows only with the stuck fault; otherwise register 22 reads back as written, minus
        // the busy bit.
        value = static_cast<std::uint16_t>(config_.dsp_macro_stuck ? value | kMacroBusy : value & ~kMacroBusy);
        break;
    case kRegAuxControl:
        value = aux_shadow_[aux_select_];
        if (config_.status_in_aux_control) {
            // The link-status override replaces the shadow value entirely: 100 full reads 0x3,
            // 1000 full reads 0x1.
            value = static_cast<std::uint16_t>((link_.speed == 100 ? 0x2 : 0) | (link_.full ? 0x1 : 0));
        }
        break;
    case kRegAuxStatus:
        value = aux_status();
        break;
    case kRegInterruptStatus:
        // The value returned was captured before the clear, so only later reads see 0.
        regs_[reg] = 0;  // read to clear
        break;
    case kRegShadow: {
        std::uint16_t data = shadow28_[shadow28_select_];
        // Energy is reported for any plugged cable with an answering partner, whether or not the
        // link is up.
        if (shadow28_select_ == kShadowEnergy && partner_.cable && partner_.answers) data |= kEnergyDetected;
        // The selector is echoed in bits 14-10 and the shadow data fills bits 9-0.
        value = static_cast<std::uint16_t>((shadow28_select_ << 10) | (data & 0x3ff));
        break;
    }
    default:
        break;
    }
    trace_.push_back({now_ns, false, reg, value, powered_down()});
    return value;
}

void EthPhy::write(unsigned reg, std::uint16_t value, std::uint64_t now_ns) {
    settle(now_ns);
    reg &= 31;
    // The trace records the power-down state before the write applies, so the write that wakes the
    // PHY is itself logged as arriving while powered down.
    trace_.push_back({now_ns, true, reg, value, powered_down()});
    switch (reg) {
    case 0: {
        // A reset reloads the defaults, which also clears power-down. Because reset_until_ns_ is
        // set first, restart_link() times the new link from the end of the reset.
        if ((value & kBmcrReset) != 0) {
            load_defaults();
            ++resets_;
            reset_until_ns_ = now_ns + config_.reset_ns;
            restart_link(now_ns);
            return;
        }
        const std::uint16_t before = regs_[0];
        // The restart bit is never stored. Writing 0x1340 over 0x1140 restarts the link and leaves
        // 0x1140.
        regs_[0] = static_cast<std::uint16_t>(value & ~kBmcrSelfClearing);
        if ((value & kBmcrSelfClearing) != 0 || ((before ^ regs_[0]) & kBmcrLinkBits) != 0) restart_link(now_ns);
        return;
    }
    case 1:
    case 2:
    case 3:
        // Writes to these registers are dropped but still appear in the trace.
        return;  // read-only
    case kRegMmdControl:
        regs_[reg] = value;
        // The device number is taken from bits 4-0. The stored register keeps the function bits
        // 15-14 for the data-port write.
        mmd_device_ = value & 0x1f;
        return;
    case kRegMmdData:
        // Function 0 makes the data port set the address. Any other function writes data at the
        // current address, which does not advance.
        if ((regs_[kRegMmdControl] & 0xc000) == 0) {
            mmd_address_ = value;
        } else {
            mmd_[(mmd_device_ << 16) | mmd_address_] = value;
        }
        return;
    case kRegDspData:
        write_dsp_port(value);
        return;
    case kRegDspMacro:
        regs_[reg] = value;
        if (value == kMacroLoad && (regs_[kRegDspAddress] & kDspPatternWindow) != 0) {
            // Loading a pattern channel starts it empty, so it can take up to six fresh words.
            patterns_[(regs_[kRegDspAddress] >> 13) & 3].clear();
        }
        if (value == kMacroRead) pattern_read_ = 0;
        return;
    case kRegAuxControl:
        if ((value & 7) == 7) {
            // Shadow 7: bit 15 writes it, otherwise bits 14-12 select which shadow the next read returns.
            if ((value & 0x8000) != 0) {
                aux_shadow_[7] = value;
            } else {
                aux_select_ = (value >> 12) & 7;
            }
        } else {
            aux_shadow_[value & 7] = value;
            aux_select_ = value & 7;
        }
        return;
    case kRegShadow: {
        unsigned selector = (value >> 10) & 31;
        // Bit 15 writes the selected shadow's low 10 bits; otherwise the write only selects which
        // shadow the next read returns.
        if ((value & 0x8000) != 0) {
            shadow28_[selector] = static_cast<std::uint16_t>(value & 0x3ff);
        } else {
            shadow28_select_ = selector;
        }
        regs_[reg] = value;
        return;
    }
    default:
        // Every other register is plain storage that reads back as written.
        regs_[reg] = value;
        return;
    }
}

// Counts over the trace as it stands, so clear_trace() resets the count. Any register-0 write that
// leaves power-down clear is excluded.
std::size_t EthPhy::writes_while_powered_down() const {
    std::size_t count = 0;
    for (const Access& access : trace_) {
        if (!access.write || !access.while_powered_down) {
            continue;
        }
        bool wakes = access.reg == 0 && (access.value & kBmcrPowerDown) == 0;
        if (!wakes) {
            ++count;
        }
    }
    return count;
}

void EthMiInterface::complain(std::string message) {
    complaints_.push_back(message);
    if (report_) {
        report_(message);
    }
}

void EthMiInterface::write_comm(std::uint32_t value, std::uint64_t now_ns) {
    // Without the start bit the value is only stored; no PHY is reached.
    if ((value & kStartBusy) == 0) {
        comm_ = value;
        return;
    }
    // Misuse is recorded but does not stop the transaction, which still runs. A stalled interface
    // always counts as busy.
    if (stalled_ || now_ns < done_ns_) {
        complain("MI transaction started while the previous one is still busy");
    }
    if ((mode_ & kAutoPoll) != 0) {
        complain("MI transaction started while the MAC auto-polls the PHY");
    }
    // PHY address comes from bits 25-21 and register from bits 20-16.
    unsigned phy_address = (value >> 21) & 31;
    unsigned reg = (value >> 16) & 31;
    bool is_write = (value & kWriteCommand) != 0;
    // With no PHY at the address, a read returns 0xffff and a write goes nowhere.
    std::uint16_t data = 0xffff;  // nobody answers: the bus floats high
    auto it = phys_.find(phy_address);
    // The write bit is tested first, so a command with both bits set is a write.
    if (is_write) {
        data = static_cast<std::uint16_t>(value & 0xffff);
        if (it != phys_.end()) {
            it->second->write(reg, data, now_ns);
        }
    } else if ((value & kReadCommand) != 0) {
        if (it != phys_.end()) {
            data = it->second->read(reg, now_ns);
        }
    } else {
        complain("MI transaction without a read or write command");
    }
    transactions_.push_back({now_ns, phy_address, reg, is_write, data});
    // The upper half keeps the command, including the start bit; the lower half holds the data
    // written or read.
    comm_ = (value & 0xffff0000u) | data;
    done_ns_ = now_ns + busy_ns_;
}

std::uint32_t EthMiInterface::read_comm(std::uint64_t now_ns) const {
    // While busy or stalled, the start bit stays visible and the data half reads 0. With busy_ns
    // 25000 and a start at 0, a read at 10000 shows only the command; at 25000 it shows the data
    // with the start bit cleared.
    if (stalled_ && (comm_ & kStartBusy) != 0) {
        return comm_ & 0xffff0000u;
    }
    if (now_ns < done_ns_) {
        return comm_ & 0xffff0000u;  // data is not valid while busy
    }
    return comm_ & ~kStartBusy;
}

}  // namespace devices
