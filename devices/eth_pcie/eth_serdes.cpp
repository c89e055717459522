// The fibre port: PCS synchronisation, the partner's clause-37 arbitration, the hardware auto-negotiation block.
#include "devices/eth_pcie/eth_serdes.h"

namespace devices {

namespace {
constexpr std::uint32_t kStatusSynced = 0x1;
constexpr std::uint32_t kStatusSignal = 0x2;
constexpr std::uint32_t kStatusConfigs = 0x4;
// Change bits stay set until the driver writes them back as ones to the MAC status register;
// partner changes and hardware completion set them again.
constexpr std::uint32_t kStatusChangeBits = 0x1018;
constexpr std::uint32_t kTxStatusLinkUp = 0x8;
constexpr std::uint32_t kHwEnable = 0x80000000;
constexpr std::uint32_t kHwSoftReset = 0x40000000;
constexpr std::uint32_t kHwComplete = 0x2;
constexpr std::uint32_t kHwPartnerPause = 0x80000;
constexpr std::uint32_t kHwPartnerAsymPause = 0x100000;

// Bits 5-7 of the ability word move up to bits 13-15, and bits 8, 12, 13 and 15 move down to bits
// 0, 4, 5 and 7. For example, 0x01a0 becomes 0xa001.
std::uint16_t to_mac_order(std::uint16_t ability) {
    return static_cast<std::uint16_t>(((ability & 0xe0) << 8) | ((ability >> 8) & 0xb1));
}
}  // namespace

bool EthSerdesPort::handles(std::uint32_t offset) {
    return offset == kRegMacMode || offset == kRegMacStatus || offset == kRegTxAutoneg || offset == kRegRxAutoneg ||
           offset == kRegTxStatus || offset == kRegHwAutonegControl || offset == kRegHwAutonegStatus ||
           offset == kRegTimer;
}

// A new partner starts its arbitration over; a running hardware block restarts its timer when
// synced and is otherwise left without a deadline. The link callback runs only when sync is gained
// or lost.
void EthSerdesPort::set_partner(const EthFibrePartner& partner, std::uint64_t now_ns) {
    const bool was_synced = synced();
    partner_ = partner;
    partner_idle_ = false;
    partner_saw_ack_ = false;
    status_changes_ |= kStatusChangeBits;
    if ((hw_control_ & kHwEnable) != 0 && (hw_control_ & kHwSoftReset) == 0) {
        hw_complete_ = false;
        hw_done_at_ns_ = synced() ? now_ns + kHwArbitrationNs : 0;
    }
    if (was_synced != synced() && link_report_) link_report_();
}

void EthSerdesPort::settle(std::uint64_t now_ns) {
    // With no deadline, or before it, nothing happens; once it passes, the deadline is dropped,
    // and it completes only if the link is still synced and the partner negotiates.
    if (hw_done_at_ns_ == 0 || now_ns < hw_done_at_ns_) return;
    hw_done_at_ns_ = 0;
    if (!synced() || !partner_.autoneg) return;
    hw_complete_ = true;
    status_changes_ |= kStatusChangeBits;
    if (link_report_) link_report_();
}

std::optional<std::uint16_t> EthSerdesPort::partner_word() const {
    // No word while unsynced, while the partner does not negotiate, or once it has gone idle after
    // our acknowledge.
    if (!synced() || !partner_.autoneg || partner_idle_) return std::nullopt;
    // The partner echoes an acknowledge only while we send a non-zero config word.
    const bool ack = partner_.acknowledges && sending_ && tx_word_ != 0;
    return static_cast<std::uint16_t>(to_mac_order(partner_.ability) | partner_.extra_mac_bits |
                                      (ack ? kAcknowledge : 0));
}

// The partner follows what we send: a restart (zero words) starts it over, our acknowledge followed by idle
// completes its arbitration.
void EthSerdesPort::follow_local() {
    // Our acknowledge arms the partner; any word without it restarts the partner; stopping config
    // sends after an acknowledge leaves the partner idle.
    if (sending_ && (tx_word_ & kAcknowledge) != 0) partner_saw_ack_ = true;
    if (sending_ && (tx_word_ & kAcknowledge) == 0) {
        partner_idle_ = false;
        partner_saw_ack_ = false;
    }
    if (!sending_ && partner_saw_ack_) partner_idle_ = true;
}

std::optional<std::uint32_t> EthSerdesPort::read(std::uint32_t offset, std::uint64_t now_ns) {
    switch (offset) {
        case kRegMacStatus: {
            std::uint32_t status = status_changes_;
            if (synced()) status |= kStatusSynced | kStatusSignal;
            if (partner_word()) status |= kStatusConfigs;
            return status;
        }
        case kRegRxAutoneg:
            return partner_word().value_or(0);
        case kRegTxAutoneg:
            return tx_word_;
        case kRegTxStatus:
            return synced() ? kTxStatusLinkUp : 0u;
        case kRegHwAutonegControl:
            return hw_control_;
        case kRegHwAutonegStatus: {
            // Reads 0 unless the block is enabled, complete, synced and the partner negotiates;
            // the pause bits then copy the partner's bits 0x80 and 0x100.
            if ((hw_control_ & kHwEnable) == 0 || !hw_complete_ || !synced() || !partner_.autoneg) return 0u;
            std::uint32_t status = kHwComplete;
            if ((partner_.ability & 0x80) != 0) status |= kHwPartnerPause;
            if ((partner_.ability & 0x100) != 0) status |= kHwPartnerAsymPause;
            return status;
        }
        case kRegTimer:
            // Ticks since the last write to the timer register, which zeroes it.
            return static_cast<std::uint32_t>((now_ns - timer_zero_ns_) / kTimerTickNs);
        default:
            return std::nullopt;
    }
}

bool EthSerdesPort::write(std::uint32_t offset, std::uint32_t value, std::uint64_t now_ns) {
    switch (offset) {
        case kRegMacMode:
            // Any write to the mode register re-evaluates the partner and returns false; every
            // other handled offset returns true.
            sending_ = (value & kSendConfigs) != 0;
            follow_local();
            return false;
        case kRegMacStatus:
            // Only the change bits can be cleared, and only the ones written as 1.
            status_changes_ &= ~(value & kStatusChangeBits);
            return true;
        case kRegTxAutoneg:
            tx_word_ = static_cast<std::uint16_t>(value);
            follow_local();
            return true;
        case kRegHwAutonegControl: {
            // The block enabled out of its soft reset arbitrates with the partner at once; its completion is a
            // link change.
            const bool was_running = (hw_control_ & kHwEnable) != 0 && (hw_control_ & kHwSoftReset) == 0;
            hw_control_ = value;
            const bool running = (value & kHwEnable) != 0 && (value & kHwSoftReset) == 0;
            if (!running) {
                hw_complete_ = false;
                hw_done_at_ns_ = 0;
            } else if (!was_running) {
                hw_complete_ = false;
                hw_done_at_ns_ = now_ns + kHwArbitrationNs;
            }
            return true;
        }
        case kRegTimer:
            // Any write zeroes the timer; the value written is ignored.
            timer_zero_ns_ = now_ns;
            return true;
        default:
            return false;
    }
}

}  // namespace devices
