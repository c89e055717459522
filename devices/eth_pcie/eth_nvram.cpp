// NVRAM model: arbitration between boot code and driver, flash commands with their busy time, serial EEPROM and OTP.
#include "devices/eth_pcie/eth_nvram.h"

namespace devices {

namespace {
constexpr std::uint32_t kRegCommand = 0x7000;
constexpr std::uint32_t kRegWriteData = 0x7008;
constexpr std::uint32_t kRegAddress = 0x700c;
constexpr std::uint32_t kRegReadData = 0x7010;
constexpr std::uint32_t kRegConfig1 = 0x7014;
constexpr std::uint32_t kRegConfig2 = 0x7018;
constexpr std::uint32_t kRegConfig3 = 0x701c;
constexpr std::uint32_t kRegArbitration = 0x7020;
constexpr std::uint32_t kRegAccess = 0x7024;
constexpr std::uint32_t kRegWriteEnableOpcode = 0x7028;
constexpr std::uint32_t kRegSeepromAddr = 0x6838;
constexpr std::uint32_t kRegSeepromData = 0x683c;
constexpr std::uint32_t kRegOtpMode = 0x7500;
constexpr std::uint32_t kRegOtpControl = 0x7504;
constexpr std::uint32_t kRegOtpStatus = 0x7508;
constexpr std::uint32_t kRegOtpAddress = 0x750c;
constexpr std::uint32_t kRegOtpWriteData = 0x7510;
constexpr std::uint32_t kRegOtpReadData = 0x7514;

constexpr std::uint32_t kCmdDone = 0x8;
constexpr std::uint32_t kCmdGo = 0x10;
constexpr std::uint32_t kCmdWrite = 0x20;
constexpr std::uint32_t kCmdErase = 0x40;
constexpr std::uint32_t kCmdFirst = 0x80;
constexpr std::uint32_t kCmdLast = 0x100;
constexpr std::uint32_t kCmdWriteEnable = 0x10000;

constexpr std::uint32_t kSeepromRead = 0x80000000;
constexpr std::uint32_t kSeepromComplete = 0x40000000;
constexpr std::uint32_t kSeepromStart = 0x02000000;

// Slot n's request shows at bit 12 + n of the arbitration register, and its grant at bit 8 + n.
constexpr int kDriverSlot = 1;
constexpr int kBootcodeSlot = 0;
}  // namespace

// The image starts fully erased, with every byte 0xff.
EthNvram::EthNvram(EthNvramConfig config) : config_(config), image_(config.size, 0xff), config1_(config.config1) {}

// The range reaches 0x7038, so registers past 0x7028 are claimed but read 0 and ignore writes.
bool EthNvram::handles(std::uint32_t reg) {
    return (reg >= 0x7000 && reg <= 0x7038) || reg == kRegSeepromAddr || reg == kRegSeepromData ||
           (reg >= kRegOtpMode && reg <= kRegOtpReadData);
}

void EthNvram::complain(std::string message) {
    complaints_.push_back(message);
    if (report_) {
        report_(message);
    }
}

// Running boot code keeps re-requesting slot 0. A grant stays until its slot releases. Otherwise
// the lowest requesting slot wins, so boot code and driver asking together gives slot 0.
void EthNvram::arbitrate() {
    if (config_.bootcode_uses_nvram && bootcode_running_) {
        requests_[kBootcodeSlot] = true;
    }
    if (grant_ >= 0) {
        return;
    }
    for (int slot = 0; slot < 4; ++slot) {
        if (requests_[static_cast<std::size_t>(slot)]) {
            grant_ = slot;
            return;
        }
    }
}

// The image, OTP contents, counters and stall settings survive. The closing arbitrate lets running
// boot code take the grant again at once.
void EthNvram::core_reset() {
    requests_.fill(false);
    grant_ = -1;
    command_bits_ = 0;
    done_ = false;
    busy_ = false;
    address_ = 0;
    read_data_ = 0;
    config1_ = config_.config1;
    access_ = 0;
    write_enabled_ = false;
    seeprom_pending_ = false;
    otp_mode_ = 0;
    otp_control_ = 0;
    otp_started_ = false;
    arbitrate();
}

void EthNvram::set_bootcode_running(bool running) {
    bootcode_running_ = running;
    arbitrate();
}

// Big-endian: byte 0 is the top byte. Bytes past the part are dropped silently.
void EthNvram::set_word(std::uint32_t address, std::uint32_t word) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        if (address + i < image_.size()) {
            image_[address + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
        }
    }
}

// Bytes 12 34 56 78 read as 0x12345678. Bytes past the part read as 0xff, like erased cells.
std::uint32_t EthNvram::word(std::uint32_t address) const {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t byte = address + i < image_.size() ? image_[address + i] : 0xff;
        value = (value << 8) | byte;
    }
    return value;
}

// The same bytes 12 34 56 78 read here as 0x78563412. The flash data registers use this order.
std::uint32_t EthNvram::le_word(std::uint32_t address) const {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t byte = address + i < image_.size() ? image_[address + i] : 0xff;
        value |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return value;
}

// Bytes before the end of the part are already stored when the complaint is raised.
void EthNvram::store_le_word(std::uint32_t address, std::uint32_t value) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        if (address + i < image_.size()) {
            image_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
        } else {
            complain("NVRAM write beyond the part");
            return;
        }
    }
}

std::uint32_t EthNvram::otp(std::uint32_t address) const {
    auto it = otp_.find(address);
    return it == otp_.end() ? 0 : it->second;
}

// In 264-byte page mode, bits 9 and up give the page and the low 9 bits the offset. For example,
// 0x20A is page 1, offset 10, and maps to 274. An offset of 264 or more is reported but still
// mapped.
std::uint32_t EthNvram::linear(std::uint32_t physical) {
    if (!config_.page264) {
        return physical;
    }
    std::uint32_t offset = physical & 0x1ff;
    if (offset >= 264) {
        complain("NVRAM address with a page offset beyond 264 bytes");
    }
    return (physical >> 9) * 264 + offset;
}

std::uint32_t EthNvram::page_size() const {
    if (config_.page_size != 0) return config_.page_size;
    return config_.page264 ? 264 : 256;
}

// A stuck protect always protects. Otherwise the part is writable only with 0x1000 set and 0x8000
// clear in local_control_.
bool EthNvram::write_protected() const {
    if (!config_.write_protect_pin) return false;
    if (write_protect_stuck_) return true;
    return (local_control_ & 0x1000) == 0 || (local_control_ & 0x8000) != 0;
}

// A command runs for command_ns; the one a test picked never completes.
void EthNvram::start_busy(std::uint64_t now_ns) {
    // Commands are counted from 1. When the count reaches a nonzero stall_at_, busy never expires,
    // so the command register never shows done.
    ++commands_;
    busy_ = true;
    busy_until_ns_ = now_ns + config_.command_ns;
    if (stall_at_ != 0 && commands_ == stall_at_) {
        busy_until_ns_ = UINT64_MAX;
    }
}

void EthNvram::flash_command(std::uint32_t value, std::uint64_t now_ns) {
    if (config_.interface == EthNvramInterface::serial_eeprom) {
        complain("flash interface command on a serial EEPROM part");
        return;
    }
    // A go with none of first, write, erase or write-enable, such as go|last closing a burst, only
    // ends the command in flight. It keeps just the last bit.
    bool ends_pending = (value & (kCmdFirst | kCmdWrite | kCmdErase | kCmdWriteEnable)) == 0;
    if (ends_pending) {
        // Ending whatever command is in flight (the boot code's too) needs no grant.
        start_busy(now_ns);
        command_bits_ = value & kCmdLast;
        burst_open_ = false;
        return;
    }
    if (grant_ != kDriverSlot) {
        complain("NVRAM command issued without the arbitration grant");
        return;
    }
    bool writes = (value & (kCmdWrite | kCmdErase)) != 0;
    // Access bit 0 enables commands. Bit 1 allows writes, and a prior write-enable stands in for
    // it.
    if (config_.needs_access_enable && (access_ & 1) == 0) {
        complain("NVRAM command issued with the access register disabled");
        return;
    }
    if (writes && config_.needs_access_enable && (access_ & 2) == 0 && !write_enabled_) {
        complain("NVRAM write issued without write access");
        return;
    }
    // The write-enable requirement is checked only on a burst's first command, so later words of
    // the burst pass.
    if (writes && config_.needs_write_enable && !write_enabled_ && (value & kCmdFirst) != 0) {
        complain("NVRAM write issued without the write-enable command");
        return;
    }
    // Busy starts before the protect and opcode checks below, so refused commands still take busy
    // time and count.
    start_busy(now_ns);
    command_bits_ = value & (kCmdWrite | kCmdErase | kCmdFirst | kCmdLast | kCmdWriteEnable);
    // Any command consumes the fresh-address flag, so only the next one after an address write
    // takes it.
    const bool address_fresh = address_written_;
    address_written_ = false;
    if ((value & kCmdWriteEnable) != 0 && !writes) {
        // Write enable takes effect only when the opcode register holds 6.
        write_enabled_ = write_enable_opcode_ == 6;
        if (!write_enabled_) {
            complain("NVRAM write enable without the write-enable opcode");
        }
        return;
    }
    if (writes && write_protected()) {
        complain("NVRAM write to a write-protected part");
        if ((value & kCmdLast) != 0) write_enabled_ = false;
        return;
    }
    if ((value & kCmdErase) != 0) {
        // The whole page holding the address is erased. With 256-byte pages, 0x1234 clears 0x1200
        // to 0x12FF, cut short at the end of the part. An erase also drops write enable.
        std::uint32_t address = linear(address_ & 0xffffff);
        std::uint32_t page = page_size();
        std::uint32_t start = address - address % page;
        for (std::uint32_t i = 0; i < page && start + i < image_.size(); ++i) {
            image_[start + i] = 0xff;
        }
        ++erases_done_;
        write_enabled_ = false;
        return;
    }
    if ((value & kCmdWrite) != 0) {
        // A burst's first word (and any word after a new address) takes the address register; the others follow on.
        std::uint32_t address = ((value & kCmdFirst) != 0 || address_fresh || !burst_open_)
                                    ? linear(address_ & 0xffffff) : next_write_;
        // Only buffered parts report a burst that runs onto a page start, and the word is still
        // written.
        if (burst_open_ && (value & kCmdFirst) == 0 && address % page_size() == 0 && config_.buffered) {
            complain("NVRAM burst crosses a page boundary");
        }
        std::uint32_t data = write_data_;
        if (config_.needs_erase) {
            // Without an erase a write can only clear bits. For example, old 0x0F with new 0xF3
            // stores 0x03.
            data &= le_word(address);  // an unerased cell keeps its cleared bits
        }
        store_le_word(address, data);
        ++writes_done_;
        next_write_ = address + 4;
        // The burst stays open until a command carries last, and that command also drops write
        // enable.
        burst_open_ = (value & kCmdLast) == 0;
        if ((value & kCmdLast) != 0) write_enabled_ = false;
        return;
    }
    // Only a command with both first and last reads. Other plain commands just take busy time.
    if ((value & kCmdFirst) != 0 && (value & kCmdLast) != 0) {
        read_data_ = le_word(linear(address_ & 0xffffff));
        ++reads_done_;
    }
}

void EthNvram::seeprom_command(std::uint32_t value, std::uint64_t now_ns) {
    // Complete is write-1-to-clear. The rest of the value, minus complete and start, is kept as
    // the address register.
    if ((value & kSeepromComplete) != 0) {
        seeprom_pending_ = false;  // write 1 to clear
    }
    seeprom_addr_ = value & ~(kSeepromComplete | kSeepromStart);
    if ((value & kSeepromStart) == 0) {
        return;
    }
    if (config_.interface != EthNvramInterface::serial_eeprom) {
        complain("serial EEPROM command on a flash part");
        return;
    }
    // Bits 26 to 27 become address bits 16 to 17 over a word-aligned low half. For example, bit 26
    // set with low bits 0x0104 gives 0x10104.
    std::uint32_t address = (((value >> 26) & 3) << 16) | (value & 0xfffc);
    ++commands_;
    seeprom_pending_ = true;
    seeprom_done_ns_ = now_ns + config_.command_ns;
    if (stall_at_ != 0 && commands_ == stall_at_) {
        seeprom_done_ns_ = UINT64_MAX;
        return;  // the command never completes and changes nothing
    }
    // The transfer happens when the command starts. Its completion only governs when the complete
    // bit appears.
    if ((value & kSeepromRead) != 0) {
        seeprom_data_ = word(address);
        ++reads_done_;
    } else if (write_protected()) {
        complain("serial EEPROM write to a write-protected part");
    } else {
        set_word(address, seeprom_data_);  // the data register is not byte-reversed on this interface
        ++writes_done_;
    }
}

void EthNvram::otp_control(std::uint32_t value, std::uint64_t now_ns) {
    std::uint32_t previous = otp_control_;
    otp_control_ = value;
    // Only a rise of bit 0 from 0 to 1 starts a command, and only in mode 1. Bit 4 programs. Bit 3
    // without bit 4 does nothing but start the timer, and anything else reads.
    if ((value & 1) == 0 || (previous & 1) != 0) {
        return;
    }
    if (otp_mode_ != 1) {
        complain("OTP command started outside OTP mode");
        return;
    }
    otp_started_ = true;
    otp_done_ns_ = now_ns + config_.otp_command_ns;
    if ((value & 0x10) != 0) {
        otp_[otp_address_] = otp(otp_address_) | otp_write_data_;  // programming only sets bits
    } else if ((value & 0x8) == 0) {
        otp_read_data_ = otp(otp_address_);
    }
}

std::uint32_t EthNvram::read(std::uint32_t reg, std::uint64_t now_ns) {
    switch (reg) {
    case kRegCommand: {
        // Busy turns into done only on a read at or after the busy time, and only while not
        // stalled.
        if (busy_ && !stalled_ && now_ns >= busy_until_ns_) {
            busy_ = false;
            done_ = true;
        }
        return command_bits_ | (busy_ ? kCmdGo : 0) | (done_ ? kCmdDone : 0);
    }
    case kRegWriteData:
        return write_data_;
    case kRegAddress:
        return address_;
    case kRegReadData:
        return read_data_;
    case kRegConfig1:
        return config1_;
    case kRegConfig2:
        return config2_;
    case kRegConfig3:
        return config3_;
    // For example, the driver requesting and holding the grant reads as 0x2200.
    case kRegArbitration: {
        arbitrate();
        std::uint32_t value = 0;
        for (unsigned slot = 0; slot < 4; ++slot) {
            if (requests_[slot]) {
                value |= 1u << (12 + slot);
            }
        }
        if (grant_ >= 0) {
            value |= 1u << (8 + grant_);
        }
        return value;
    }
    case kRegAccess:
        return access_;
    case kRegWriteEnableOpcode:
        return write_enable_opcode_;
    case kRegSeepromAddr: {
        // Completion is worked out on each read, not latched, so it appears once the time has
        // passed unless stalled.
        bool complete = seeprom_pending_ && !stalled_ && now_ns >= seeprom_done_ns_;
        return seeprom_addr_ | (complete ? kSeepromComplete : 0);
    }
    case kRegSeepromData:
        return seeprom_data_;
    case kRegOtpMode:
        return otp_mode_;
    case kRegOtpControl:
        return otp_control_;
    case kRegOtpStatus:
        return (otp_started_ && !stalled_ && now_ns >= otp_done_ns_) ? 1u : 0u;
    case kRegOtpAddress:
        return otp_address_;
    case kRegOtpWriteData:
        return otp_write_data_;
    case kRegOtpReadData:
        return otp_read_data_;
    default:
        return 0;
    }
}

void EthNvram::write(std::uint32_t reg, std::uint32_t value, std::uint64_t now_ns) {
    bool flash_register = reg >= kRegCommand && reg <= kRegWriteEnableOpcode;
    // Flash registers written on an EEPROM part are reported but still stored.
    if (flash_register && config_.interface == EthNvramInterface::serial_eeprom) {
        complain("flash interface register written on a serial EEPROM part");
    }
    switch (reg) {
    case kRegCommand:
        // Done is cleared before go is handled, so writing done|go clears a stale done and starts
        // the next command.
        if ((value & kCmdDone) != 0) {
            done_ = false;
        }
        if ((value & kCmdGo) != 0) {
            flash_command(value, now_ns);
        }
        return;
    case kRegWriteData:
        write_data_ = value;
        return;
    case kRegAddress:
        address_ = value & 0xffffff;
        address_written_ = true;
        return;
    case kRegConfig1:
        config1_ = value;
        return;
    case kRegConfig2:
        config2_ = value;
        return;
    case kRegConfig3:
        config3_ = value;
        return;
    case kRegArbitration:
        // Bits 0 to 3 set requests, and bits 4 to 7 clear them and drop a grant the slot holds.
        // The clear comes after the set, so both bits for one slot leave it cleared.
        for (unsigned slot = 0; slot < 4; ++slot) {
            if ((value & (1u << slot)) != 0) {
                requests_[slot] = true;
            }
            if ((value & (1u << (slot + 4))) != 0) {
                requests_[slot] = false;
                if (grant_ == static_cast<int>(slot)) {
                    grant_ = -1;
                }
            }
        }
        arbitrate();
        return;
    case kRegAccess:
        access_ = value & 3;
        return;
    case kRegWriteEnableOpcode:
        write_enable_opcode_ = value;
        return;
    case kRegSeepromAddr:
        seeprom_command(value, now_ns);
        return;
    case kRegSeepromData:
        seeprom_data_ = value;
        return;
    case kRegOtpMode:
        otp_mode_ = value;
        // Leaving OTP mode (0) clears the started flag, so the status reads 0 until the next
        // command.
        if (value == 0) {
            otp_started_ = false;
        }
        return;
    case kRegOtpControl:
        otp_control(value, now_ns);
        return;
    case kRegOtpAddress:
        otp_address_ = value;
        return;
    case kRegOtpWriteData:
        otp_write_data_ = value;
        return;
    default:
        return;
    }
}

}  // namespace devices
