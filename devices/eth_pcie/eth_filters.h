// The controller's frame filters and engines beside the data path: the receive decision (address slots, multicast
// hash, promiscuous mode, receive rules), the MAC statistics counters it DMAs to the host, the IPsec engine with its
// security-association table, and the management firmware's transmit-filter table in shared memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace devices {

class EthController;

// One rule of the management firmware's transmit-filter table (8 bytes in shared memory).
struct EthTxFilterRule {
    std::uint8_t offset = 0;
    std::uint8_t layer = 0;        // 0 Ethernet, 1 IP, 2 TCP, 3 UDP, 4 payload, 5 ICMP, 6 ICMPv6
    std::uint8_t comparison = 0;   // 0 equal, 1 not equal, 2 greater, 3 less
    bool sixteen_bit = false;      // 16-bit compare with mask (else 32-bit without)
    std::uint32_t value = 0;       // 16-bit form: mask << 16 | value (stored as bytes 4-5 mask, 6-7 value)
};

class EthFilters {
public:
    EthFilters(EthController& owner, std::uint32_t chip_rev_id);
    // A core reset forgets the loaded security associations.
    void reset() { sa_.fill(std::nullopt); }

    // Receive decision. Until a test turns enforcement on every frame is taken (the data-path tests feed frames
    // to addresses the driver never programmed).
    void enforce(bool on) { enforce_ = on; }
    bool enforcing() const { return enforce_; }
    bool accepts(std::span<const std::uint8_t> frame);
    std::uint64_t frames_taken() const { return taken_; }
    std::uint64_t frames_filtered() const { return filtered_; }

    // MAC statistics: counted as frames pass and written to the host statistics block (high word first).
    void count_received(std::span<const std::uint8_t> frame);
    void count_sent(std::span<const std::uint8_t> frame);
    void count_receive_discard();

    // MAC statistics registers (0x800-0x8BC): counts since the last read, kept in the register file, cleared by
    // reading.
    bool read_register(std::uint32_t offset, std::uint32_t& value);
    // IPsec engine: the command register block at 0x4A00.
    bool write_register(std::uint32_t offset, std::uint32_t value);
    const std::optional<std::array<std::uint8_t, 160>>& security_association(unsigned index) const;
    std::uint32_t ipsec_commands() const { return ipsec_commands_; }
    bool ipsec_error = false;   // the next commands end with an error bit
    bool ipsec_silent = false;  // commands never finish

    // The management firmware's transmit-filter table: conditions, rules, filter words and counting mask in the
    // management shared memory (through the controller's management words).
    void publish_tx_filter(const std::vector<EthTxFilterRule>& rules, const std::vector<std::uint32_t>& filters,
                           std::uint32_t counting_mask, std::uint32_t revision = 228);
    std::uint32_t tx_filter_counter(unsigned filter) const;

private:
    // Octets, unicast, multicast, broadcast.
    using CounterSet = std::array<std::uint32_t, 4>;
    bool rule_drops(std::span<const std::uint8_t> frame) const;
    void count(std::span<const std::uint8_t> frame, const CounterSet& block, const CounterSet& registers);
    void publish_statistics();
    void add_register(std::uint32_t offset, std::uint32_t amount);

    EthController& owner_;
    std::uint32_t family_;
    bool enforce_ = false;
    std::uint64_t taken_ = 0, filtered_ = 0;
    std::array<std::optional<std::array<std::uint8_t, 160>>, 32> sa_{};
    std::uint32_t ipsec_commands_ = 0;
    // Statistics block offsets and their counts.
    std::array<std::uint64_t, 0x800 / 8> stats_{};
};

}  // namespace devices
