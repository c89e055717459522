// The adapter as a USB device model: descriptors per identity, boot-loader download, re-enumeration, the
// firmware side's checks of what it receives, queued IN transfers and the fault plan.
#include "devices/wlan_usb/wlan_usb_device.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_usb {
namespace {

// After the final block, the restart starts once the host reads the answer. This delay starts it
// anyway if the answer stays unread.
constexpr std::uint64_t kRestartFallbackNs = 1000 * host::kNsPerMs;  // restart even if the last answer is never read
// The aggregate terminator is this many zero bytes placed after the last packet.
constexpr std::size_t kAggregateTerminatorLength = 18;

// Formats with at least two uppercase hex digits, e.g. 2 gives "0x02" and 0x81 gives "0x81".
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

// ---- Fault plan ----

void WlanUsbFaults::plan_transfer_fault(const host::UsbTransferFault& fault) {
    // The bus applies the fault. The stored check asks the bus how often this rule has hit, so
    // fired() turns true once the bus has acted on it.
    const std::size_t rule = bus_.add_fault(fault);
    fired_.push_back([this, rule] { return bus_.fault_hits(rule) != 0; });
}

// The multimap allows several rules for one sequence. The check keeps the iterator, which stays
// valid across later inserts, and the starting tries. For example, reject_block(5, 2) counts as
// fired once the first try drops remaining from 2 to 1.
void WlanUsbFaults::plan_block_rule(std::uint32_t sequence, BlockRule rule) {
    const auto it = block_rules_.emplace(sequence, rule);
    fired_.push_back([it, tries = rule.remaining] { return it->second.remaining < tries; });
}

void WlanUsbFaults::fail_transfer(UCHAR endpoint, std::uint64_t nth, USBD_STATUS usbd, NTSTATUS status,
                                  std::uint64_t count) {
    plan_transfer_fault({endpoint, host::UsbFaultAction::fail, nth, count, usbd, status, 0});
}

void WlanUsbFaults::stall_transfer(UCHAR endpoint, std::uint64_t nth) {
    plan_transfer_fault(
        {endpoint, host::UsbFaultAction::stall, nth, 1, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 0});
}

void WlanUsbFaults::hold_transfer(UCHAR endpoint, std::uint64_t nth, std::uint64_t count) {
    plan_transfer_fault({endpoint, host::UsbFaultAction::hold, nth, count, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 0});
}

void WlanUsbFaults::complete_immediately(UCHAR endpoint, std::uint64_t nth, std::uint64_t count) {
    plan_transfer_fault(
        {endpoint, host::UsbFaultAction::immediate, nth, count, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 0});
}

void WlanUsbFaults::delay_transfer(UCHAR endpoint, std::uint64_t delay_ns, std::uint64_t nth, std::uint64_t count) {
    plan_transfer_fault(
        {endpoint, host::UsbFaultAction::delay, nth, count, USBD_STATUS_SUCCESS, STATUS_SUCCESS, delay_ns});
}

void WlanUsbFaults::refuse_transfer(UCHAR endpoint, std::uint64_t nth, NTSTATUS status, USBD_STATUS usbd,
                                    std::uint64_t count) {
    plan_transfer_fault({endpoint, host::UsbFaultAction::refuse, nth, count, usbd, status, 0});
}

// `before` counts this type's failures already taken plus those still pending. The new plan has
// fired once taken exceeds that, i.e. once the first of these new failures has been used.
void WlanUsbFaults::fail_descriptor_read(UCHAR descriptor_type, unsigned times) {
    const unsigned before = descriptor_failures_taken_[descriptor_type] + descriptor_failures_[descriptor_type];
    descriptor_failures_[descriptor_type] += times;
    fired_.push_back([this, descriptor_type, before] {
        return descriptor_failures_taken_.at(descriptor_type) > before;
    });
}

void WlanUsbFaults::reject_block(std::uint32_t sequence, unsigned tries, std::uint32_t status) {
    plan_block_rule(sequence, BlockRule{BlockAction::reject, tries, status, AckCorruption::status});
}

void WlanUsbFaults::corrupt_ack(std::uint32_t sequence, unsigned tries, AckCorruption how) {
    plan_block_rule(sequence, BlockRule{BlockAction::corrupt, tries, 0, how});
}

void WlanUsbFaults::silence_block(std::uint32_t sequence, unsigned tries) {
    plan_block_rule(sequence, BlockRule{BlockAction::silence, tries, 0, AckCorruption::status});
}

void WlanUsbFaults::remove_on_block(std::uint32_t sequence) {
    plan_block_rule(sequence, BlockRule{BlockAction::remove, 1, 0, AckCorruption::status});
}

// Equal keys keep insertion order, so the earliest rule with tries left wins. Used-up rules stay
// in the map but are skipped. The caller gets a copy made after the decrement.
std::optional<WlanUsbFaults::BlockRule> WlanUsbFaults::take_block_rule(std::uint32_t sequence) {
    auto [first, last] = block_rules_.equal_range(sequence);
    for (auto it = first; it != last; ++it) {
        if (it->second.remaining == 0) continue;
        --it->second.remaining;
        return it->second;
    }
    return std::nullopt;
}

// Each call uses up one pending failure for the type and counts it as taken, which is what the
// fired checks read.
bool WlanUsbFaults::take_descriptor_failure(UCHAR descriptor_type) {
    auto it = descriptor_failures_.find(descriptor_type);
    if (it == descriptor_failures_.end() || it->second == 0) return false;
    --it->second;
    ++descriptor_failures_taken_[descriptor_type];
    return true;
}

// ---- The device ----

WlanUsbDevice::WlanUsbDevice(host::UsbBus& bus, WlanUsbConfig config)
    : machine_(host::Machine::current()),
      bus_(bus),
      config_(std::move(config)),
      personality_(config_.personality),
      faults_(bus) {
    // A device built as firmware runs it at once. The boot-loader personality gets its firmware
    // only after the download and restart.
    if (personality_ == Personality::firmware) start_firmware();
}

WlanUsbDevice::~WlanUsbDevice() {
    // The machine's cancel is reached only while this machine is current. The bus detach happens
    // either way.
    if (host::Machine::current_or_null() == &machine_) {
        for (const auto& [token, id] : scheduled_) machine_.cancel(id);
    }
    bus_.detach(*this);
}

void WlanUsbDevice::plug() { bus_.plug(*this); }

void WlanUsbDevice::remove() { bus_.unplug(); }

void WlanUsbDevice::remove_after(std::uint64_t delay_ns) {
    schedule(delay_ns, "wlan_usb removal", [this] { remove(); });
}

UsbIdentity WlanUsbDevice::identity() const {
    return personality_ == Personality::boot_loader ? kBootLoaderIdentity : kFirmwareIdentity;
}

std::vector<std::uint8_t> WlanUsbDevice::device_descriptor() const {
    return make_device_descriptor(identity(), config_.layout.speed);
}

std::vector<std::uint8_t> WlanUsbDevice::configuration_descriptor() const {
    return make_configuration_descriptor(config_.layout);
}

// A planned failure answers "not responding" with no data, before the base model is asked.
host::UsbInTransfer WlanUsbDevice::get_descriptor(UCHAR descriptor_type, UCHAR index, USHORT language_id) {
    if (faults_.take_descriptor_failure(descriptor_type)) {
        host::UsbInTransfer failed;
        failed.status = USBD_STATUS_DEV_NOT_RESPONDING;
        return failed;
    }
    return UsbDeviceModel::get_descriptor(descriptor_type, index, language_id);
}

// While the boot loader shows, only the command OUT endpoint carries blocks. Anything else still
// completes with success: non-empty transfers are reported but never as violations.
USBD_STATUS WlanUsbDevice::bulk_out(UCHAR endpoint_address, std::span<const std::uint8_t> data) {
    if (personality_ == Personality::firmware) return firmware_out(endpoint_address, data);
    if (endpoint_address == kCommandOutEndpoint) return boot_loader_out(data);
    if (!data.empty()) {
        report("transfer of " + std::to_string(data.size()) + " bytes on endpoint " + hex(endpoint_address) +
                   " while no firmware runs",
               false);
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS WlanUsbDevice::boot_loader_out(std::span<const std::uint8_t> data) {
    // A zero-length transfer is only counted; it never reaches the boot loader or the block rules.
    if (data.empty()) {
        ++zero_length_packets_[kCommandOutEndpoint];
        return USBD_STATUS_SUCCESS;
    }
    std::uint32_t sequence = kAckNoSequence;
    // Transfers too short for the download prefix keep kAckNoSequence, so block rules planned for
    // that value apply to them.
    if (data.size() >= kDownloadPrefixLength) std::memcpy(&sequence, data.data() + kBlockHeaderLength, 4);
    const std::optional<WlanUsbFaults::BlockRule> rule = faults_.take_block_rule(sequence);
    // The removal is scheduled at zero delay rather than done inside this bus call. The transfer
    // itself ends with DEVICE_GONE.
    if (rule && rule->action == WlanUsbFaults::BlockAction::remove) {
        remove_after(0);
        return USBD_STATUS_DEVICE_GONE;
    }
    // A silenced block completes but never reaches the boot loader, and no answer is queued.
    if (rule && rule->action == WlanUsbFaults::BlockAction::silence) return USBD_STATUS_SUCCESS;
    // A rejected block is answered with the rule's status and is not handed to the boot loader.
    if (rule && rule->action == WlanUsbFaults::BlockAction::reject) {
        queue_in(kCommandInEndpoint, make_ack(rule->status, sequence));
        return USBD_STATUS_SUCCESS;
    }

    // These are read before receive so that only this block's new refusals get reported and the
    // step into completion can be seen.
    const bool was_complete = boot_loader_.complete();
    const std::size_t refusals_before = boot_loader_.refusals().size();
    std::optional<std::vector<std::uint8_t>> answer = boot_loader_.receive(data);
    for (std::size_t i = refusals_before; i < boot_loader_.refusals().size(); ++i) {
        const BlockRefusal& refusal = boot_loader_.refusals()[i];
        // A refusal is a violation only when it concerns framing and the config treats framing
        // faults as violations.
        report("boot loader refused a block: " + refusal.what,
               refusal.framing && config_.framing_faults_are_violations);
    }
    if (!answer) return USBD_STATUS_SUCCESS;
    // Corruption alters an answer the boot loader really gave: either cut to 3 bytes, or with its
    // first word overwritten by a non-zero pattern.
    if (rule && rule->action == WlanUsbFaults::BlockAction::corrupt) {
        if (rule->how == AckCorruption::truncated) {
            answer->resize(3);
        } else {
            wlan_fw::put_u32(*answer, 0, 0xA5A5A5A5u);
        }
    }
    host::UsbInTransfer ack;
    ack.data = std::move(*answer);
    // This runs only for the block that completes the download. Delivering the answer starts the
    // restart, and the fallback covers a host that never reads it.
    if (!was_complete && boot_loader_.complete()) {
        ack.on_delivered = [this] { begin_restart(); };
        fallback_token_ = schedule(kRestartFallbackNs, "wlan_usb restart without reader", [this] { begin_restart(); });
    }
    bus_.queue_in(kCommandInEndpoint, std::move(ack));
    return USBD_STATUS_SUCCESS;
}

// Whichever of delivery or fallback comes first starts the restart; the restart token makes the
// other a no-op. The personality changes and the fresh firmware starts before plug(), so
// enumeration shows the firmware identity. The token clears only at arrival, which keeps
// restarting() true through the absence.
void WlanUsbDevice::begin_restart() {
    if (restart_token_ != 0 || personality_ == Personality::firmware) return;
    unschedule(fallback_token_);
    fallback_token_ = 0;
    restart_token_ = schedule(config_.restart_delay_ns, "wlan_usb restart", [this] {
        remove();
        schedule(config_.arrival_delay_ns, "wlan_usb arrival", [this] {
            personality_ = Personality::firmware;
            start_firmware();
            boot_loader_.reset();
            restart_token_ = 0;
            plug();
        });
    });
}

USBD_STATUS WlanUsbDevice::firmware_out(UCHAR endpoint_address, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        ++zero_length_packets_[endpoint_address];
        return USBD_STATUS_SUCCESS;
    }
    // Only non-empty transfers are recorded, and the oldest are dropped beyond record_limit.
    received_.push_back({machine_.now_ns(), endpoint_address, std::vector<std::uint8_t>(data.begin(), data.end())});
    while (received_.size() > record_limit) received_.pop_front();
    if (endpoint_address == kCommandOutEndpoint) {
        constexpr std::size_t kTypeWord = wlan_fw::kTypeWordSize;
        const wlan_fw::ByteReader transfer(data);  // reads past the end answer 0
        const std::uint32_t type = transfer.u32(0);
        const std::uint16_t size = transfer.u16(kTypeWord + wlan_fw::kHeaderSizeOffset);
        // The checks run in order: too short for a header, wrong type word, then a size field
        // below a header, beyond the bytes after the type word, or above the maximum. Each only
        // reports; the transfer still goes on below.
        if (data.size() < kTypeWord + kCommandHeaderLength) {
            report("command transfer of " + std::to_string(data.size()) + " bytes is shorter than a command header",
                   false);
        } else if (type != kTypeCommand) {
            report("command transfer with type word " + std::to_string(type), false);
        } else if (size < kCommandHeaderLength || size > data.size() - kTypeWord || size > kMaxCommandLength) {
            report("command of " + std::to_string(size) + " bytes in a transfer of " + std::to_string(data.size()),
                   false);
        }
    }
    // A set handler takes the transfer and its status completes it. Otherwise the firmware gets it
    // and the transfer succeeds; with neither, it is dropped and still succeeds.
    if (out_handler_) return out_handler_(endpoint_address, data);
    if (firmware_) firmware_->handle_bulk_out(endpoint_address, data);
    return USBD_STATUS_SUCCESS;
}

// Each call replaces the firmware. Its output is queued as IN transfers on this device's bus.
void WlanUsbDevice::start_firmware() {
    firmware_ = std::make_unique<wlan_fw::FirmwareSim>(
        config_.firmware, [this](std::uint8_t endpoint, std::vector<std::uint8_t> bytes) {
            queue_in(endpoint, std::move(bytes));
        });
}

void WlanUsbDevice::report(std::string what, bool violation) {
    if (violation) machine_.violation("wlan_usb_device", what);
    reports_.push_back({machine_.now_ns(), std::move(what)});
}

std::vector<ReceivedTransfer> WlanUsbDevice::received_on(UCHAR endpoint) const {
    std::vector<ReceivedTransfer> on;
    for (const ReceivedTransfer& transfer : received_) {
        if (transfer.endpoint == endpoint) on.push_back(transfer);
    }
    return on;
}

std::size_t WlanUsbDevice::zero_length_packets(UCHAR endpoint) const {
    auto it = zero_length_packets_.find(endpoint);
    return it == zero_length_packets_.end() ? 0 : it->second;
}

// ---- IN transfers ----

void WlanUsbDevice::queue_in(UCHAR endpoint, std::vector<std::uint8_t> bytes, USBD_STATUS status) {
    host::UsbInTransfer transfer;
    transfer.data = std::move(bytes);
    transfer.status = status;
    bus_.queue_in(endpoint, std::move(transfer));
}

// The command type word sits at offset 0, and the response follows right after it.
void WlanUsbDevice::queue_command_response(std::span<const std::uint8_t> response) {
    std::vector<std::uint8_t> transfer;
    wlan_fw::put_u32(transfer, 0, kTypeCommand);
    wlan_fw::put_bytes(transfer, wlan_fw::kTypeWordSize, response);
    queue_in(kCommandInEndpoint, std::move(transfer));
}

void WlanUsbDevice::queue_event(std::uint32_t event_word, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> transfer;
    wlan_fw::put_u32(transfer, 0, kTypeEvent);
    wlan_fw::put_u32(transfer, wlan_fw::kTypeWordSize, event_word);
    // The type word and event word come first, and the body starts at kEventBodyOffset.
    wlan_fw::put_bytes(transfer, wlan_fw::kEventBodyOffset, body);
    queue_in(kCommandInEndpoint, std::move(transfer));
}

void WlanUsbDevice::queue_data(std::vector<std::uint8_t> transfer) { queue_in(kDataInEndpoint, std::move(transfer)); }

// Each packet starts at the aligned offset `start`. resize(start) zero-fills the gap after the
// previous packet. For example, if kAggregateAlignment were 8, packets of 5 and 3 bytes would
// start at 0 and 8, leaving start at 16.
void WlanUsbDevice::queue_aggregate(const std::vector<std::vector<std::uint8_t>>& packets, bool zero_terminator) {
    std::vector<std::uint8_t> transfer;
    std::size_t start = 0;
    for (const std::vector<std::uint8_t>& packet : packets) {
        transfer.resize(start);
        transfer.insert(transfer.end(), packet.begin(), packet.end());
        start += (packet.size() + kAggregateAlignment - 1) / kAggregateAlignment * kAggregateAlignment;
    }
    // The terminator goes at the next aligned start after the last packet. It is never added to an
    // empty aggregate.
    if (zero_terminator && !packets.empty()) {
        transfer.resize(start);
        transfer.resize(start + kAggregateTerminatorLength, 0);
    }
    queue_data(std::move(transfer));
}

// Hands bss_type to event_word ahead of bss_num.
std::uint32_t WlanUsbDevice::make_event_word(std::uint16_t event_id, std::uint8_t bss_num, std::uint8_t bss_type) {
    return wlan_fw::event_word(event_id, bss_type, bss_num);
}

std::vector<std::uint8_t> WlanUsbDevice::make_command_response(std::uint16_t command_code, std::uint16_t sequence,
                                                               std::uint16_t result,
                                                               std::span<const std::uint8_t> body) {
    // The response code is the command code with kResponseBit set. The size field counts the
    // header plus the body.
    const wlan_fw::HostCmdHeader header{static_cast<std::uint16_t>(command_code | wlan_fw::kResponseBit),
                                        static_cast<std::uint16_t>(kCommandHeaderLength + body.size()), sequence,
                                        result};
    std::vector<std::uint8_t> response;
    wlan_fw::put_record(response, 0, header);
    wlan_fw::put_bytes(response, kCommandHeaderLength, body);
    return response;
}

// ---- Scheduling ----

std::uint64_t WlanUsbDevice::schedule(std::uint64_t delay_ns, std::string label, std::function<void()> run) {
    // Tokens are local, start at 1 so 0 can mean "none", and map to the machine's event ids. A
    // firing event erases its own entry before running, so `run` may schedule again and the
    // destructor cancels only events still pending.
    const std::uint64_t token = next_token_++;
    const std::uint64_t id =
        machine_.schedule_after(delay_ns, PASSIVE_LEVEL, 0, std::move(label), [this, token, run = std::move(run)] {
            scheduled_.erase(token);
            run();
        });
    scheduled_[token] = id;
    return token;
}

// An unknown token, 0, or one that has already fired is ignored.
void WlanUsbDevice::unschedule(std::uint64_t token) {
    auto it = scheduled_.find(token);
    if (it == scheduled_.end()) return;
    machine_.cancel(it->second);
    scheduled_.erase(it);
}

}  // namespace wlan_usb
