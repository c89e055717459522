// The receive-descriptor fetch and the status-block write of the controller.
#include "devices/eth_pcie/eth_rings.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "devices/eth_pcie/eth_controller.h"
#include "sarv_ids.h"
#include "host/machine.h"

namespace devices {
namespace {

constexpr std::uint32_t kRegStdRcb = 0x2450;         // high, low, length/flags, NIC address
constexpr std::uint32_t kRegJumboRcb = 0x2440;
constexpr std::uint32_t kRegStdProducer = 0x26c;
constexpr std::uint32_t kRegStdProducer0c = 0x586c;  // legacy family 0xc
constexpr std::uint32_t kRegJumboProducer = 0x274;
constexpr std::uint32_t kRegReceiveInitiator = 0x2c00;
constexpr std::uint32_t kRegHostCoalescing = 0x3c00;
constexpr std::uint32_t kRegStatusBlockHigh = 0x3c38;
constexpr std::uint32_t kRegStatusBlockLow = 0x3c3c;
constexpr std::uint32_t kEnable = 0x2;
constexpr std::uint32_t kUpdateNow = 0x8;
constexpr std::uint16_t kFlags[2] = {0x0004, 0x0024};
constexpr std::uint32_t kLargestBuffer = 10240;

std::uint32_t le32(const std::byte* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint16_t le16(const std::byte* p) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

bool extended_family(std::uint32_t family) {
    return family == sarv_ids::kFamilyVelka || family == sarv_ids::kFamilyPirel || family == sarv_ids::kFamilyDunmo ||
           family == sarv_ids::kFamilyLeffa || family == sarv_ids::kFamilyRuvik || family == sarv_ids::kFamilyVorsk;
}

}  // namespace

EthRings::EthRings(EthController& owner, std::uint32_t chip_rev_id)
    : owner_(owner), family_(chip_rev_id >> 12), extended_(extended_family(chip_rev_id >> 12)) {}

void EthRings::reset() {
    for (int ring = 0; ring < 2; ++ring) {
        next_[ring] = 0;
        posted_[ring].clear();
    }
}

void EthRings::report(const std::string& message) const {
    if (host::Machine* machine = host::Machine::current_or_null()) machine->violation(owner_.name(), message);
}

std::uint32_t EthRings::entries(Ring ring) const {
    if (extended_) {
        const std::uint32_t size = owner_.register_value((ring == kStandard ? kRegStdRcb : kRegJumboRcb) + 8) >> 16;
        if (size != 0) return size;
    }
    return ring == kStandard ? 512 : 256;
}

bool EthRings::watches(std::uint32_t offset) {
    return offset == kRegStdProducer || offset == kRegStdProducer0c || offset == kRegJumboProducer ||
           offset == kRegReceiveInitiator || offset == kRegHostCoalescing;
}

void EthRings::register_written(std::uint32_t offset, std::uint32_t value) {
    const std::uint32_t std_producer = family_ == 0xc ? kRegStdProducer0c : kRegStdProducer;
    if (offset == std_producer) {
        fetch(kStandard, value);
    } else if (offset == kRegJumboProducer) {
        fetch(kJumbo, value);
    } else if (offset == kRegReceiveInitiator && (value & kEnable) == 0) {
        reset();  // the initiator stopped: what it held is the driver's again
    } else if (offset == kRegHostCoalescing && (value & (kEnable | kUpdateNow)) == (kEnable | kUpdateNow)) {
        owner_.set_register(kRegHostCoalescing, value & ~kUpdateNow);  // the update bit clears itself
        const std::uint64_t address = (std::uint64_t{owner_.register_value(kRegStatusBlockHigh)} << 32) |
                                      owner_.register_value(kRegStatusBlockLow);
        if (address == 0) return;
        ++tag_;
        const std::array<std::uint32_t, 2> words{1u, tag_};  // updated; the tag in the second word
        if (owner_.dma_write(address, std::as_bytes(std::span(words)))) ++status_updates_;
    }
}

void EthRings::fetch(Ring ring, std::uint32_t producer) {
    if ((owner_.register_value(kRegReceiveInitiator) & kEnable) == 0) return;  // nobody fetches yet
    const std::uint32_t rcb = ring == kStandard ? kRegStdRcb : kRegJumboRcb;
    const std::uint64_t base = (std::uint64_t{owner_.register_value(rcb)} << 32) | owner_.register_value(rcb + 4);
    const std::uint32_t size = entries(ring);
    if (base == 0) {
        report("receive producer written while its ring control block holds no address");
        return;
    }
    if (producer >= size) {
        report("receive producer index " + std::to_string(producer) + " beyond a ring of " + std::to_string(size));
        return;
    }
    const bool wide = ring == kJumbo && extended_;
    while (next_[ring] != producer) {
        const std::uint32_t slot = next_[ring];
        const std::uint64_t at = base + (wide ? 64ull * slot + 32 : 32ull * slot);
        std::array<std::byte, 32> d{};
        if (!owner_.dma_read(at, d)) return;
        EthPostedBuffer buffer;
        buffer.slot = slot;
        buffer.address = (std::uint64_t{le32(&d[0])} << 32) | le32(&d[4]);
        buffer.length = le16(&d[8]);
        buffer.index = le16(&d[10]);
        buffer.flags = le16(&d[12]);
        buffer.cookie = le32(&d[0x1c]);
        const std::string where = std::string(ring == kStandard ? "standard" : "jumbo") + " slot " +
                                  std::to_string(slot);
        if (buffer.flags != kFlags[ring]) report(where + ": descriptor flags " + std::to_string(buffer.flags));
        if (buffer.index != slot) report(where + ": descriptor index " + std::to_string(buffer.index));
        if (buffer.length == 0 || buffer.length > kLargestBuffer) {
            report(where + ": buffer length " + std::to_string(buffer.length));
        } else {
            // The chip will write the whole buffer: both ends must lie in host memory mapped for it.
            std::array<std::byte, 1> probe{};
            owner_.dma_read(buffer.address, probe);
            owner_.dma_read(buffer.address + buffer.length - 1, probe);
        }
        posted_[ring][slot] = buffer;
        ++fetched_[ring];
        next_[ring] = (slot + 1) % size;
    }
}

}  // namespace devices
