// The MII PHY model and the MAC's MI communication and MI mode registers that reach it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace devices {

struct EthPhyConfig {
    std::uint16_t id2 = 0;  // MII register 2
    std::uint16_t id3 = 0;  // MII register 3
    bool start_powered_down = false;
    std::uint64_t reset_ns = 300'000;  // a written reset bit clears itself after this long
    bool stuck_in_reset = false;       // fault: the reset bit never clears
    std::uint64_t autoneg_ns = 2'000'000;     // auto-negotiation after a restart, a reset or a new partner
    std::uint64_t forced_link_ns = 200'000;   // a forced mode finds its link
    bool dsp_macro_stuck = false;             // fault: the DSP macro engine stays busy
    int pattern_fault_channel = -1;           // fault: this channel reads its test patterns back wrong
    bool fast_ethernet = false;               // a 10/100 PHY: no gigabit abilities
    bool status_in_aux_control = false;       // register 24 reads the resolved link (bit 1 100 Mb/s, bit 0 full)
};

// The far end of the copper cable; a test changes it at any time (the link drops and comes back as negotiated).
struct EthCopperPartner {
    bool cable = true;                    // plugged in
    bool answers = true;                  // false: a partner that never answers (no link pulses, no pages)
    bool autoneg = true;                  // auto-negotiates; otherwise forced to forced_speed / forced_full
    std::uint16_t abilities = 0x05e1;     // its base page (register 5 layout): 10/100 abilities and pause bits
    std::uint16_t gig_abilities = 0x0300; // register 9 layout: bit 8 1000 half, bit 9 1000 full
    unsigned forced_speed = 100;          // 10, 100 or 1000
    bool forced_full = true;
    bool eee = false;                     // resolves EEE when both sides advertise it
    std::array<std::uint8_t, 4> pair_lengths{5, 5, 5, 5};  // the cable length each pair measures, in metres
};

// What the two ends agreed on.
struct EthPhyLink {
    bool up = false;
    unsigned speed = 0;  // 10, 100, 1000
    bool full = false;
    bool autonegotiated = false;
    std::uint16_t partner_page = 0;  // register 5
    std::uint16_t partner_gig = 0;   // register 10 bits 11-10
    bool eee = false;
};
// The resolution of a local PHY (its control, advertisement and 1000BASE-T control registers) against a partner.
EthPhyLink eth_phy_resolve(std::uint16_t control, std::uint16_t advertisement, std::uint16_t gig_control,
                           const EthCopperPartner& partner);

// One clause-22 PHY: 32 registers of 16 bits with the reset, power-down, DSP and shadow behaviour drivers rely on.
class EthPhy {
public:
    struct Access {
        std::uint64_t at_ns;
        bool write;
        unsigned reg;
        std::uint16_t value;
        bool while_powered_down;  // the PHY was powered down when the access arrived
    };

    explicit EthPhy(EthPhyConfig config = {});

    std::uint16_t read(unsigned reg, std::uint64_t now_ns);
    void write(unsigned reg, std::uint16_t value, std::uint64_t now_ns);

    bool powered_down() const { return (regs_[0] & kBmcrPowerDown) != 0; }
    bool in_reset(std::uint64_t now_ns) const;
    std::uint16_t peek(unsigned reg) const { return regs_[reg & 31]; }
    void poke(unsigned reg, std::uint16_t value) { regs_[reg & 31] = value; }  // test hook
    std::uint16_t dsp(std::uint16_t address) const;
    std::uint16_t shadow28(unsigned selector) const { return shadow28_[selector & 31]; }
    // The cable and the partner at its other end; the link renegotiates from now.
    void set_partner(const EthCopperPartner& partner, std::uint64_t now_ns);
    const EthCopperPartner& partner() const { return partner_; }
    void set_link(bool up);  // plugs or unplugs the cable now
    // Finishes a negotiation that is due; called with every access and as the clock moves.
    void settle(std::uint64_t now_ns);
    const EthPhyLink& link() const { return link_; }
    std::size_t link_changes() const { return link_changes_; }
    void on_link_change(std::function<void(bool up)> report) { link_report_ = std::move(report); }
    std::uint16_t mmd(unsigned device, std::uint16_t address) const;

    const std::vector<Access>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // Writes that reached the PHY while it was powered down, other than the register-0 write that wakes it.
    std::size_t writes_while_powered_down() const;
    std::size_t resets() const { return resets_; }

    static constexpr std::uint16_t kBmcrReset = 0x8000;
    static constexpr std::uint16_t kBmcrPowerDown = 0x0800;

private:
    void load_defaults();
    void restart_link(std::uint64_t now_ns);
    void take_link(const EthPhyLink& link);
    std::uint16_t read_dsp_port();
    void write_dsp_port(std::uint16_t value);
    std::uint16_t aux_status() const;

    EthPhyConfig config_;
    std::array<std::uint16_t, 32> regs_{};
    std::map<std::uint16_t, std::uint16_t> dsp_;
    std::array<std::uint16_t, 32> shadow28_{};
    unsigned shadow28_select_ = 0;
    std::array<std::uint16_t, 8> aux_shadow_{};
    unsigned aux_select_ = 0;
    std::uint64_t reset_until_ns_ = 0;
    EthCopperPartner partner_{};
    EthPhyLink link_{};
    bool link_latched_down_ = false;
    std::uint64_t negotiation_due_ns_ = 0;  // 0: nothing pending
    std::size_t link_changes_ = 0;
    std::function<void(bool)> link_report_;
    std::map<std::uint32_t, std::uint16_t> mmd_;
    unsigned mmd_device_ = 0;
    std::uint16_t mmd_address_ = 0;
    std::array<std::vector<std::uint16_t>, 4> patterns_{};
    std::size_t pattern_read_ = 0;
    std::size_t resets_ = 0;
    std::vector<Access> trace_;
};

// MI communication register 0x44c and MI mode register 0x454: one transaction at a time, busy for a while.
class EthMiInterface {
public:
    static constexpr std::uint32_t kStartBusy = 1u << 29;
    static constexpr std::uint32_t kReadCommand = 1u << 27;
    static constexpr std::uint32_t kWriteCommand = 1u << 26;
    static constexpr std::uint32_t kAutoPoll = 1u << 4;

    struct Transaction {
        std::uint64_t at_ns;
        unsigned phy_address;
        unsigned reg;
        bool write;
        std::uint16_t value;  // written value, or the value read
    };

    void attach(unsigned phy_address, EthPhy* phy) { phys_[phy_address & 31] = phy; }
    void detach(unsigned phy_address) { phys_.erase(phy_address & 31); }

    void write_comm(std::uint32_t value, std::uint64_t now_ns);
    std::uint32_t read_comm(std::uint64_t now_ns) const;
    void write_mode(std::uint32_t value) { mode_ = value; }
    std::uint32_t read_mode() const { return mode_; }

    void set_busy_ns(std::uint64_t ns) { busy_ns_ = ns; }
    void set_stalled(bool stalled) { stalled_ = stalled; }  // fault: the busy bit never clears

    const std::vector<Transaction>& transactions() const { return transactions_; }
    void clear_transactions() { transactions_.clear(); }
    // Misuse seen: a transaction started while another was busy, or while the MAC auto-polled the PHY.
    const std::vector<std::string>& complaints() const { return complaints_; }
    void on_complaint(std::function<void(const std::string&)> report) { report_ = std::move(report); }

private:
    void complain(std::string message);

    std::map<unsigned, EthPhy*> phys_;
    std::uint32_t comm_ = 0;
    std::uint32_t mode_ = 0xc0000;
    std::uint64_t done_ns_ = 0;
    std::uint64_t busy_ns_ = 25'000;
    bool stalled_ = false;
    std::vector<Transaction> transactions_;
    std::vector<std::string> complaints_;
    std::function<void(const std::string&)> report_;
};

}  // namespace devices
