// The fibre (SerDes) port of the MAC: PCS status, clause-37 configuration words exchanged with the partner, the
// family-2 hardware auto-negotiation block, and the free-running timer the driver's arbitration steps against.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace devices {

// The far end of the fibre; a test changes it at any time.
struct EthFibrePartner {
    bool cable = true;              // light on the fibre: the PCS synchronises
    bool answers = true;            // false: nothing arrives (no light, no words)
    bool autoneg = true;            // sends clause-37 configuration words until the arbitration completes
    std::uint16_t ability = 0x01a0; // its base page in clause order: bit 5 full duplex, 7 pause, 8 asymmetric pause
    bool acknowledges = true;       // false: never sets the acknowledge bit
    std::uint16_t extra_mac_bits = 0;  // further bits of its words in MAC order (reserved bits, next page)
};

class EthSerdesPort {
public:
    static constexpr std::uint32_t kRegMacMode = 0x400;
    static constexpr std::uint32_t kRegMacStatus = 0x404;
    static constexpr std::uint32_t kRegTxAutoneg = 0x444;
    static constexpr std::uint32_t kRegRxAutoneg = 0x448;
    static constexpr std::uint32_t kRegTxStatus = 0x460;
    static constexpr std::uint32_t kRegHwAutonegControl = 0x5b0;
    static constexpr std::uint32_t kRegHwAutonegStatus = 0x5b4;
    static constexpr std::uint32_t kRegTimer = 0x680c;
    static constexpr std::uint32_t kSendConfigs = 0x20000;
    static constexpr std::uint16_t kAcknowledge = 0x40;
    // The timer counts at 125 MHz; reading it takes one microsecond of bus time.
    static constexpr std::uint64_t kTimerTickNs = 8;
    static constexpr std::uint64_t kTimerReadNs = 1000;

    static bool handles(std::uint32_t offset);
    // A register read the port answers; nullopt leaves the access to the register file.
    std::optional<std::uint32_t> read(std::uint32_t offset, std::uint64_t now_ns);
    // The port watches writes; true when it consumed one (the register file does not keep it).
    bool write(std::uint32_t offset, std::uint32_t value, std::uint64_t now_ns);

    // A partner that changes restarts a running hardware arbitration.
    void set_partner(const EthFibrePartner& partner, std::uint64_t now_ns = 0);
    // Told when the link changes: the PCS gains or loses synchronisation, or the hardware auto-negotiation block,
    // enabled, completes its arbitration with the partner.
    void on_link_change(std::function<void()> report) { link_report_ = std::move(report); }
    // The clock moved: the hardware block's arbitration completes once its time is up.
    void settle(std::uint64_t now_ns);
    // The hardware block's arbitration takes one clause-37 link timer.
    static constexpr std::uint64_t kHwArbitrationNs = 10'000'000;
    const EthFibrePartner& partner() const { return partner_; }
    bool synced() const { return partner_.cable && partner_.answers; }
    // The words the partner would put on the fibre now (MAC byte order), or nullopt when it is idle.
    std::optional<std::uint16_t> partner_word() const;
    std::uint16_t sent_word() const { return tx_word_; }
    bool sending_configs() const { return sending_; }
    bool partner_completed() const { return partner_idle_; }

private:
    void follow_local();

    EthFibrePartner partner_{};
    bool sending_ = false;
    std::uint16_t tx_word_ = 0;
    bool partner_idle_ = false;    // the partner finished the arbitration and went idle
    bool partner_saw_ack_ = false; // our acknowledge reached the partner
    std::uint32_t status_changes_ = 0;
    std::uint64_t timer_zero_ns_ = 0;
    std::uint32_t hw_control_ = 0;
    std::function<void()> link_report_;
    std::uint64_t hw_done_at_ns_ = 0;  // the arbitration under way completes then (0: none under way)
    bool hw_complete_ = false;
};

}  // namespace devices
