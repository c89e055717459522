// The management processor's 64 KB space: segment words, hardware locks shared with its firmware, event channel.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace devices {

// Where the eight lock request/grant register pairs sit.
enum class EthMprocLockLayout {
    low,     // request 0x2c + 4n, grant 0x4c + 4n
    shared,  // request 0x5000 + 4n, grant 0x5020 + 4n
    high,    // request 0x7000 + 4n, grant 0x7020 + 4n
};

struct EthMprocConfig {
    EthMprocLockLayout lock_layout = EthMprocLockLayout::shared;
    bool signature = true;                 // word 0x4000 holds the segment signature
    std::uint32_t firmware_revision = 200;  // word 0x4004
    std::uint32_t firmware_status = 0x100;  // word 0x400c (ready)
    std::uint32_t firmware_flags = 0;       // word 0x4010
    std::uint32_t event_area_offset = 0x600;  // word 0x401c: the area starts at 0x4000 + this
    std::uint32_t event_area_size = 0x800;    // word 0x4020
    std::uint64_t consume_ns = 100'000;       // the firmware takes a posted event or command this long after the doorbell
    bool consumes = true;                     // false: posted events stay pending
    bool acknowledges = true;                 // false: the acknowledgement counter never moves
    std::size_t shared_memory_size = 0x1000;  // management memory the command channel reaches
};

class EthMproc {
public:
    static constexpr std::uint32_t kSignature = 0x41504521;
    static constexpr std::uint32_t kFirmwareRequestBit = 0x8000;  // the firmware's own lock request bit
    static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
    static constexpr unsigned kLocks = 8;

    struct Event {
        std::uint64_t at_ns;
        std::uint32_t word;    // event word as posted (bit 31 set)
        std::uint32_t length;  // announced length
        std::vector<std::uint8_t> data;
    };
    struct MemoryCommand {
        std::uint64_t at_ns;
        bool write;
        std::uint32_t offset;
        std::uint32_t length;
        bool refused;
    };

    explicit EthMproc(EthMprocConfig config = {});

    std::uint32_t read(std::uint32_t offset, std::uint64_t now_ns);
    void write(std::uint32_t offset, std::uint32_t value, std::uint64_t now_ns);

    // Firmware side of the locks: take lock n (queued behind the holder) and give it up at until_ns.
    void firmware_hold_lock(unsigned lock, std::uint64_t now_ns, std::uint64_t until_ns = kForever);
    void firmware_release_lock(unsigned lock, std::uint64_t now_ns);
    std::uint32_t lock_grant(unsigned lock, std::uint64_t now_ns);
    std::uint32_t lock_requests(unsigned lock) const;
    std::size_t stray_releases(unsigned lock) const { return locks_[lock % kLocks].stray_releases; }
    std::size_t grants_to(unsigned lock, std::uint32_t bit) const;
    std::uint32_t request_register(unsigned lock) const;
    std::uint32_t grant_register(unsigned lock) const { return request_register(lock) + 0x20; }

    // Raw words of the space (tests set the firmware's published words through these).
    std::uint32_t word(std::uint32_t offset) const { return space_[(offset & 0xffff) / 4]; }
    void set_word(std::uint32_t offset, std::uint32_t value) { space_[(offset & 0xffff) / 4] = value; }
    std::vector<std::uint8_t>& shared_memory() { return shared_; }

    const std::vector<Event>& events() const { return events_; }
    const std::vector<MemoryCommand>& memory_commands() const { return memory_commands_; }
    std::size_t doorbells() const { return doorbells_; }
    // Brings the firmware's side up to now (taking posted events, timed lock releases).
    void settle(std::uint64_t now_ns);

    const std::vector<std::string>& complaints() const { return complaints_; }
    void on_complaint(std::function<void(const std::string&)> report) { report_ = std::move(report); }

private:
    struct Lock {
        std::uint32_t grant = 0;
        std::deque<std::uint32_t> waiting;
        std::uint64_t firmware_release_ns = kForever;
        std::size_t stray_releases = 0;
        std::vector<std::uint32_t> granted_to;
    };

    void complain(std::string message);
    void request_lock(unsigned lock, std::uint32_t bit);
    void release_lock(unsigned lock, std::uint32_t bit);
    void promote(unsigned lock);
    bool in_event_area(std::uint32_t offset) const;
    bool driver_holds_event_lock() const;
    void consume(std::uint64_t at_ns);
    std::vector<std::uint8_t> area_bytes(std::uint32_t from, std::uint32_t length) const;
    void store_area_bytes(std::uint32_t to, const std::uint8_t* bytes, std::uint32_t length);

    EthMprocConfig config_;
    std::vector<std::uint32_t> space_;
    std::vector<std::uint8_t> shared_;
    std::array<Lock, kLocks> locks_{};
    std::uint64_t consume_at_ns_ = kForever;
    std::vector<Event> events_;
    std::vector<MemoryCommand> memory_commands_;
    std::size_t doorbells_ = 0;
    std::vector<std::string> complaints_;
    std::function<void(const std::string&)> report_;
};

}  // namespace devices
