// The MII PHY model and the MI communication register: reset timing, power-down, DSP, shadows and busy time.
#include "devices/eth_pcie/eth_phy.h"

namespace devices {

namespace {
constexpr std::uint16_t kBmcrDefault = 0x1140;     // auto-negotiation on, full duplex, 1000 Mb/s selected
constexpr std::uint16_t kBmsrBase = 0x7949;        // 10/100 abilities, extended status, extended capability
constexpr std::uint16_t kBmsrLink = 0x0004;
constexpr std::uint16_t kBmsrAnComplete = 0x0020;
constexpr std::uint16_t kBmcrSelfClearing = 0x0200;  // restart auto-negotiation
constexpr unsigned kRegDspData = 21;
constexpr unsigned kRegDspAddress = 23;
constexpr unsigned kRegAuxControl = 24;
constexpr unsigned kRegInterruptStatus = 26;
constexpr unsigned kRegShadow = 28;
}  // namespace

EthPhy::EthPhy(EthPhyConfig config) : config_(config) {
    load_defaults();
    if (config_.start_powered_down) {
        regs_[0] |= kBmcrPowerDown;
    }
}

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
    shadow28_select_ = 0;
    aux_select_ = 0;
}

bool EthPhy::in_reset(std::uint64_t now_ns) const {
    return config_.stuck_in_reset ? resets_ > 0 : now_ns < reset_until_ns_;
}

void EthPhy::set_link(bool up) { link_up_ = up; }

std::uint16_t EthPhy::dsp(std::uint16_t address) const {
    auto it = dsp_.find(address);
    return it == dsp_.end() ? 0 : it->second;
}

std::uint16_t EthPhy::read(unsigned reg, std::uint64_t now_ns) {
    reg &= 31;
    std::uint16_t value = regs_[reg];
    switch (reg) {
    case 0:
        value = in_reset(now_ns) ? static_cast<std::uint16_t>(value | kBmcrReset) : value;
        break;
    case 1:
        value = kBmsrBase;
        if (link_up_ && !powered_down()) {
            value |= kBmsrLink | kBmsrAnComplete;
        }
        break;
    case kRegDspData:
        value = dsp(regs_[kRegDspAddress]);
        break;
    case kRegAuxControl:
        value = aux_shadow_[aux_select_];
        break;
    case kRegInterruptStatus:
        regs_[reg] = 0;  // read to clear
        break;
    case kRegShadow:
        value = static_cast<std::uint16_t>((shadow28_select_ << 10) | (shadow28_[shadow28_select_] & 0x3ff));
        break;
    default:
        break;
    }
    trace_.push_back({now_ns, false, reg, value, powered_down()});
    return value;
}

void EthPhy::write(unsigned reg, std::uint16_t value, std::uint64_t now_ns) {
    reg &= 31;
    trace_.push_back({now_ns, true, reg, value, powered_down()});
    switch (reg) {
    case 0:
        if ((value & kBmcrReset) != 0) {
            load_defaults();
            ++resets_;
            reset_until_ns_ = now_ns + config_.reset_ns;
            return;
        }
        regs_[0] = static_cast<std::uint16_t>(value & ~kBmcrSelfClearing);
        return;
    case 1:
    case 2:
    case 3:
        return;  // read-only
    case kRegDspData:
        dsp_[regs_[kRegDspAddress]] = value;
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
        if ((value & 0x8000) != 0) {
            shadow28_[selector] = static_cast<std::uint16_t>(value & 0x3ff);
        } else {
            shadow28_select_ = selector;
        }
        regs_[reg] = value;
        return;
    }
    default:
        regs_[reg] = value;
        return;
    }
}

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
    if ((value & kStartBusy) == 0) {
        comm_ = value;
        return;
    }
    if (stalled_ || now_ns < done_ns_) {
        complain("MI transaction started while the previous one is still busy");
    }
    if ((mode_ & kAutoPoll) != 0) {
        complain("MI transaction started while the MAC auto-polls the PHY");
    }
    unsigned phy_address = (value >> 21) & 31;
    unsigned reg = (value >> 16) & 31;
    bool is_write = (value & kWriteCommand) != 0;
    std::uint16_t data = 0xffff;  // nobody answers: the bus floats high
    auto it = phys_.find(phy_address);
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
    comm_ = (value & 0xffff0000u) | data;
    done_ns_ = now_ns + busy_ns_;
}

std::uint32_t EthMiInterface::read_comm(std::uint64_t now_ns) const {
    if (stalled_ && (comm_ & kStartBusy) != 0) {
        return comm_ & 0xffff0000u;
    }
    if (now_ns < done_ns_) {
        return comm_ & 0xffff0000u;  // data is not valid while busy
    }
    return comm_ & ~kStartBusy;
}

}  // namespace devices
