// Management processor model: lock arbiter with the firmware as a competing owner, event and memory command channel.
#include "devices/eth_pcie/eth_mproc.h"

#include <algorithm>

namespace devices {

namespace {
constexpr std::uint32_t kDoorbell = 0x000c;
constexpr std::uint32_t kTimer = 0x00b0;
constexpr std::uint32_t kSignatureWord = 0x4000;
constexpr std::uint32_t kRevisionWord = 0x4004;
constexpr std::uint32_t kStatusWord = 0x400c;
constexpr std::uint32_t kFlagsWord = 0x4010;
constexpr std::uint32_t kAreaOffsetWord = 0x401c;
constexpr std::uint32_t kAreaSizeWord = 0x4020;
constexpr std::uint32_t kAckCounter = 0x4078;
constexpr std::uint32_t kEventWord = 0x4300;
constexpr std::uint32_t kEventLength = 0x4304;
constexpr std::uint32_t kPending = 0x80000000;
constexpr std::uint32_t kDriverLockBit = 0x1000;
constexpr unsigned kEventLock = 4;
constexpr std::uint32_t kMemoryRead = 0x1610;
constexpr std::uint32_t kMemoryWrite = 0x1710;
}  // namespace

EthMproc::EthMproc(EthMprocConfig config) : config_(config), space_(0x10000 / 4, 0), shared_(config.shared_memory_size, 0) {
    set_word(kSignatureWord, config_.signature ? kSignature : 0);
    set_word(kRevisionWord, config_.firmware_revision);
    set_word(kStatusWord, config_.firmware_status);
    set_word(kFlagsWord, config_.firmware_flags);
    set_word(kAreaOffsetWord, config_.event_area_offset);
    set_word(kAreaSizeWord, config_.event_area_size);
}

void EthMproc::complain(std::string message) {
    complaints_.push_back(message);
    if (report_) {
        report_(message);
    }
}

// The request register for lock n sits at a layout base plus 4n, and the grant register 0x20 above
// it. For example, lock 4 in the shared layout gives request 0x5010 and grant 0x5030. The lock
// number is not wrapped here, so callers pass 0 to 7.
std::uint32_t EthMproc::request_register(unsigned lock) const {
    switch (config_.lock_layout) {
    case EthMprocLockLayout::low:
        return 0x2c + 4 * lock;
    case EthMprocLockLayout::high:
        return 0x7000 + 4 * lock;
    case EthMprocLockLayout::shared:
    default:
        return 0x5000 + 4 * lock;
    }
}

// Grants go in request order, and only when the lock is free. Each grant is appended to
// granted_to, which grants_to counts, so one owner taking the lock twice counts twice.
void EthMproc::promote(unsigned lock) {
    Lock& l = locks_[lock];
    if (l.grant != 0 || l.waiting.empty()) {
        return;
    }
    l.grant = l.waiting.front();
    l.waiting.pop_front();
    l.granted_to.push_back(l.grant);
}

// A new request joins the back of the queue and is promoted at once, so a requester of a free lock
// holds it when this returns.
void EthMproc::request_lock(unsigned lock, std::uint32_t bit) {
    Lock& l = locks_[lock];
    if (l.grant == bit || std::find(l.waiting.begin(), l.waiting.end(), bit) != l.waiting.end()) {
        return;  // asking again changes nothing
    }
    l.waiting.push_back(bit);
    promote(lock);
}

// Releasing the held lock hands it straight to the next waiter. A release by an owner that neither
// holds nor waits changes no state beyond the stray counter.
void EthMproc::release_lock(unsigned lock, std::uint32_t bit) {
    Lock& l = locks_[lock];
    if (l.grant == bit) {
        l.grant = 0;
        promote(lock);
        return;
    }
    auto it = std::find(l.waiting.begin(), l.waiting.end(), bit);
    if (it != l.waiting.end()) {
        l.waiting.erase(it);  // a request withdrawn before it was granted
        return;
    }
    ++l.stray_releases;  // harmless to the hardware; counted so tests can see it
}

// Settling first applies any earlier timed release before the new hold is queued. If the driver
// holds the lock, the firmware waits. When until_ns passes, release_lock withdraws that waiting
// request even if it was never granted.
void EthMproc::firmware_hold_lock(unsigned lock, std::uint64_t now_ns, std::uint64_t until_ns) {
    settle(now_ns);
    locks_[lock % kLocks].firmware_release_ns = until_ns;
    request_lock(lock % kLocks, kFirmwareRequestBit);
}

void EthMproc::firmware_release_lock(unsigned lock, std::uint64_t now_ns) {
    settle(now_ns);
    locks_[lock % kLocks].firmware_release_ns = kForever;
    release_lock(lock % kLocks, kFirmwareRequestBit);
}

// Settling first makes a timed firmware release that is due by now_ns show in the returned grant.
std::uint32_t EthMproc::lock_grant(unsigned lock, std::uint64_t now_ns) {
    settle(now_ns);
    return locks_[lock % kLocks].grant;
}

// This is the union of the holder and all waiters. For example, the driver (0x1000) holding while
// the firmware (0x8000) waits reads as 0x9000.
std::uint32_t EthMproc::lock_requests(unsigned lock) const {
    const Lock& l = locks_[lock % kLocks];
    std::uint32_t bits = l.grant;
    for (std::uint32_t bit : l.waiting) {
        bits |= bit;
    }
    return bits;
}

std::size_t EthMproc::grants_to(unsigned lock, std::uint32_t bit) const {
    const Lock& l = locks_[lock % kLocks];
    return static_cast<std::size_t>(std::count(l.granted_to.begin(), l.granted_to.end(), bit));
}

// The event word and length word always count. So does [0x4000 + area offset, + area size), which
// is 0x4600 to 0x4DFF by default. The sum is 64-bit so a large published offset cannot wrap.
bool EthMproc::in_event_area(std::uint32_t offset) const {
    std::uint64_t start = 0x4000ull + word(kAreaOffsetWord);
    std::uint64_t end = start + word(kAreaSizeWord);
    return offset == kEventWord || offset == kEventLength || (offset >= start && offset < end);
}

bool EthMproc::driver_holds_event_lock() const { return locks_[kEventLock].grant == kDriverLockBit; }

// Bytes come out little-endian within each word. The loop stops at the end of the 64 KB space, so
// the result can be shorter than length.
std::vector<std::uint8_t> EthMproc::area_bytes(std::uint32_t from, std::uint32_t length) const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length);
    for (std::uint32_t i = 0; i < length && from + i < 0x10000; ++i) {
        std::uint32_t w = word((from + i) & ~3u);
        bytes.push_back(static_cast<std::uint8_t>(w >> (8 * ((from + i) & 3))));
    }
    return bytes;
}

// Each byte is merged into its word lane, keeping the other three bytes of that word.
void EthMproc::store_area_bytes(std::uint32_t to, const std::uint8_t* bytes, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length && to + i < 0x10000; ++i) {
        std::uint32_t at = (to + i) & ~3u;
        unsigned shift = 8 * ((to + i) & 3);
        std::uint32_t w = word(at) & ~(0xffu << shift);
        set_word(at, w | (static_cast<std::uint32_t>(bytes[i]) << shift));
    }
}

// A word whose pending bit was already cleared, for example by the driver, makes this a no-op.
void EthMproc::consume(std::uint64_t at_ns) {
    std::uint32_t posted = word(kEventWord);
    if ((posted & kPending) == 0) {
        return;
    }
    std::uint32_t area = 0x4000 + word(kAreaOffsetWord);
    // The area size is clamped to what remains of the space after the area start. For example, an
    // area at 0xF000 with size 0x2000 gives 0x1000.
    std::uint32_t size = std::min<std::uint32_t>(word(kAreaSizeWord), 0x10000 - std::min<std::uint32_t>(area, 0x10000));
    std::uint32_t code = posted & 0xffff;
    // A memory command carries the offset in area word 0, the length in word 1 and data from area
    // + 8. With nonzero bits 16 to 30 the code is logged as an ordinary event instead.
    if ((code == kMemoryRead || code == kMemoryWrite) && ((posted >> 16) & 0x7fff) == 0) {
        std::uint32_t offset = word(area);
        std::uint32_t length = word(area + 4);
        bool write = code == kMemoryWrite;
        // The bounds are checked by subtraction, so large lengths cannot overflow. With the
        // default 0x800 area, up to 0x7F8 bytes fit.
        bool refused = size < 8 || length > size - 8 || offset > shared_.size() || length > shared_.size() - offset;
        if (refused) {
            complain("management memory command outside the shared memory or the data area");
        } else if (write) {
            std::vector<std::uint8_t> data = area_bytes(area + 8, length);
            std::copy(data.begin(), data.end(), shared_.begin() + offset);
        } else {
            store_area_bytes(area + 8, shared_.data() + offset, length);
        }
        // Refused commands are recorded too, with refused set, so tests can see them.
        memory_commands_.push_back({at_ns, write, offset, length, refused});
    } else {
        std::uint32_t length = word(kEventLength);
        // Event data is cut to the area size. The acknowledgement counter moves only for events,
        // not memory commands.
        events_.push_back({at_ns, posted, length, area_bytes(area, std::min(length, size))});
        if (config_.acknowledges) {
            set_word(kAckCounter, word(kAckCounter) + 1);
        }
    }
    // The pending bit is cleared on every path, which is how the driver sees that the firmware
    // took the post.
    set_word(kEventWord, posted & ~kPending);
}

// Timed lock releases come before the posted event. The event is stamped with its scheduled time,
// not now_ns.
void EthMproc::settle(std::uint64_t now_ns) {
    for (unsigned lock = 0; lock < kLocks; ++lock) {
        Lock& l = locks_[lock];
        if (l.firmware_release_ns != kForever && now_ns >= l.firmware_release_ns) {
            l.firmware_release_ns = kForever;
            release_lock(lock, kFirmwareRequestBit);
        }
    }
    if (consume_at_ns_ != kForever && now_ns >= consume_at_ns_) {
        std::uint64_t at = consume_at_ns_;
        consume_at_ns_ = kForever;
        consume(at);
    }
}

std::uint32_t EthMproc::read(std::uint32_t offset, std::uint64_t now_ns) {
    // Offsets are made word-aligned and kept within 64 KB. The timer reads microseconds, truncated
    // to 32 bits. Lock registers are answered from lock state, never from the raw words.
    offset &= 0xfffc;
    settle(now_ns);
    if (offset == kTimer) {
        return static_cast<std::uint32_t>(now_ns / 1000);
    }
    for (unsigned lock = 0; lock < kLocks; ++lock) {
        if (offset == request_register(lock)) {
            return lock_requests(lock);
        }
        if (offset == grant_register(lock)) {
            return locks_[lock].grant;
        }
    }
    return word(offset);
}

void EthMproc::write(std::uint32_t offset, std::uint32_t value, std::uint64_t now_ns) {
    offset &= 0xfffc;
    settle(now_ns);
    for (unsigned lock = 0; lock < kLocks; ++lock) {
        bool request = offset == request_register(lock);
        bool grant = offset == grant_register(lock);
        if (!request && !grant) {
            continue;
        }
        // Each set bit is handled separately, from bit 0 up. A write to the request register asks
        // for the lock for every bit, and a write to the grant register releases every bit.
        // Neither write is stored in the space.
        for (unsigned b = 0; b < 32; ++b) {
            std::uint32_t bit = 1u << b;
            if ((value & bit) == 0) {
                continue;
            }
            if (request) {
                request_lock(lock, bit);
            } else {
                release_lock(lock, bit);
            }
        }
        return;
    }
    if (offset == kDoorbell) {
        ++doorbells_;
        // Consumption is scheduled only if a post is pending when the doorbell rings. A later
        // doorbell moves the scheduled time.
        if (config_.consumes && (word(kEventWord) & kPending) != 0) {
            consume_at_ns_ = now_ns + config_.consume_ns;
        }
        return;
    }
    if (offset == kTimer) {
        return;
    }
    // The write still lands; writing without lock 4 is only recorded as a complaint.
    if (in_event_area(offset) && !driver_holds_event_lock()) {
        complain("event area written without holding lock 4");
    }
    set_word(offset, value);
}

}  // namespace devices
