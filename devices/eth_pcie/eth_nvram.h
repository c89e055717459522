// The controller's non-volatile memory: flash interface with software arbitration, serial EEPROM, and the OTP array.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace devices {

enum class EthNvramInterface { flash, serial_eeprom };

struct EthNvramConfig {
    EthNvramInterface interface = EthNvramInterface::flash;
    std::uint32_t config1 = 0x1;      // register 0x7014 after reset: flash interface on, part type bits
    bool page264 = false;             // addresses arrive as (page << 9) | offset, pages of 264 bytes
    std::size_t size = 0x20000;
    std::uint64_t command_ns = 20'000;
    std::uint64_t otp_command_ns = 30'000;
    bool needs_access_enable = true;  // commands need register 0x7024 bit 0 (bit 1 for writes)
    bool bootcode_uses_nvram = false; // the boot code asks for the NVRAM whenever its processor runs
    std::uint32_t page_size = 0;      // write page of the part: 0 takes 264 with page264, else 256
    bool buffered = false;            // a burst must not run past the end of a page
    bool needs_erase = false;         // a write only clears bits: the page must be erased first (unbuffered)
    bool needs_write_enable = false;  // writes need the write-enable command (opcode 6) or access bit 1
    bool write_protect_pin = false;   // writes are refused unless local control drives 0x1000 without 0x8000
};

// Registers 0x7000-0x7038 (flash interface), 0x6838/0x683c (serial EEPROM) and 0x7500-0x7514 (OTP).
class EthNvram {
public:
    static constexpr std::uint32_t kImageSignature = 0xaa559966;

    explicit EthNvram(EthNvramConfig config = {});

    static bool handles(std::uint32_t reg);
    std::uint32_t read(std::uint32_t reg, std::uint64_t now_ns);
    void write(std::uint32_t reg, std::uint32_t value, std::uint64_t now_ns);

    // A core reset drops every arbitration request and the interface state.
    void core_reset();
    // Whether the boot code's processor runs (it then competes for the NVRAM when configured to).
    void set_bootcode_running(bool running);

    // Image contents. A word is given as the driver's read returns it: the byte at the lowest address in bits 31-24.
    void set_word(std::uint32_t address, std::uint32_t word);
    std::uint32_t word(std::uint32_t address) const;
    std::vector<std::uint8_t>& bytes() { return image_; }
    const std::vector<std::uint8_t>& bytes() const { return image_; }

    void set_otp(std::uint32_t address, std::uint32_t word) { otp_[address] = word; }
    std::uint32_t otp(std::uint32_t address) const;

    // Arbitration as the hardware shows it (slot 0 boot code, slot 1 driver).
    int grant_holder() const { return grant_; }
    bool requested(unsigned slot) const { return requests_[slot & 3]; }

    std::size_t commands() const { return commands_; }
    std::size_t reads_done() const { return reads_done_; }
    void set_stalled(bool stalled) { stalled_ = stalled; }  // fault: no command ever completes
    // Fault: the n-th flash or serial EEPROM command from now on (0 = the next) never completes.
    void stall_command_after(std::size_t n) { stall_at_ = commands_ + n + 1; }
    // Fault: the write-protect output cannot be moved (local control bit 15 stays set).
    void set_write_protect_stuck(bool stuck) { write_protect_stuck_ = stuck; }
    // Local control (register 0x6808) as the driver wrote it, and what its read shows.
    void local_control_written(std::uint32_t value) { local_control_ = value; }
    std::uint32_t local_control_read(std::uint32_t value) const {
        return write_protect_stuck_ ? (value | 0x8000) : value;
    }
    bool write_protected() const;
    std::size_t writes_done() const { return writes_done_; }
    std::size_t erases_done() const { return erases_done_; }

    const std::vector<std::string>& complaints() const { return complaints_; }
    void on_complaint(std::function<void(const std::string&)> report) { report_ = std::move(report); }

private:
    void complain(std::string message);
    void arbitrate();
    std::uint32_t linear(std::uint32_t physical);
    std::uint32_t le_word(std::uint32_t address) const;
    void store_le_word(std::uint32_t address, std::uint32_t value);
    void flash_command(std::uint32_t value, std::uint64_t now_ns);
    void start_busy(std::uint64_t now_ns);
    std::uint32_t page_size() const;
    void seeprom_command(std::uint32_t value, std::uint64_t now_ns);
    void otp_control(std::uint32_t value, std::uint64_t now_ns);

    EthNvramConfig config_;
    std::vector<std::uint8_t> image_;
    std::map<std::uint32_t, std::uint32_t> otp_;

    std::array<bool, 4> requests_{};
    int grant_ = -1;
    bool bootcode_running_ = false;

    // Flash interface registers.
    std::uint32_t command_bits_ = 0;  // bits 5-8 and 16 of the last command
    bool done_ = false;
    std::uint64_t busy_until_ns_ = 0;
    bool busy_ = false;
    std::uint32_t write_data_ = 0;
    std::uint32_t address_ = 0;
    std::uint32_t read_data_ = 0;
    std::uint32_t config1_ = 0;
    std::uint32_t config2_ = 0;
    std::uint32_t config3_ = 0;
    std::uint32_t access_ = 0;
    std::uint32_t write_enable_opcode_ = 0;
    bool write_enabled_ = false;

    // Serial EEPROM registers.
    std::uint32_t seeprom_addr_ = 0;
    std::uint32_t seeprom_data_ = 0;
    std::uint64_t seeprom_done_ns_ = 0;
    bool seeprom_pending_ = false;

    // OTP registers.
    std::uint32_t otp_mode_ = 0;
    std::uint32_t otp_control_ = 0;
    std::uint32_t otp_address_ = 0;
    std::uint32_t otp_write_data_ = 0;
    std::uint32_t otp_read_data_ = 0;
    std::uint64_t otp_done_ns_ = 0;
    bool otp_started_ = false;

    bool stalled_ = false;
    std::size_t stall_at_ = 0;
    bool write_protect_stuck_ = false;
    std::uint32_t local_control_ = 0;
    bool address_written_ = false;     // the address register changed since the last command
    std::uint32_t next_write_ = 0;     // where a burst's next word goes
    bool burst_open_ = false;
    std::size_t writes_done_ = 0;
    std::size_t erases_done_ = 0;
    std::size_t commands_ = 0;
    std::size_t reads_done_ = 0;
    std::vector<std::string> complaints_;
    std::function<void(const std::string&)> report_;
};

}  // namespace devices
