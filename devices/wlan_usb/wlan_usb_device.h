// The simulated USB wireless adapter on the bus: its two identities (boot loader, running firmware), the
// download with re-enumeration, the IN transfers it sends, what it receives, and its fault plan.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/wlan_usb/boot_loader.h"
#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/usb_descriptors.h"
#include "host/machine.h"
#include "host/usb_bus.h"

namespace wlan_usb {

enum class Personality { boot_loader, firmware };

// Type words in front of every transfer on endpoint 1 once the firmware runs.
constexpr std::uint32_t kTypeCommand = wlan_fw::kTypeCommand;  // command out, command response in
constexpr std::uint32_t kTypeEvent = wlan_fw::kTypeEvent;      // event in
constexpr std::size_t kCommandHeaderLength = wlan_fw::kHostCmdHeaderSize;
constexpr std::size_t kMaxCommandLength = wlan_fw::kMaxCommandSize;  // behind the type word
// Packets of a data transfer start on this stride.
constexpr std::size_t kAggregateAlignment = wlan_fw::kRxAggregateAlign;

struct WlanUsbConfig {
    Personality personality = Personality::boot_loader;
    UsbLayout layout;
    std::uint64_t restart_delay_ns = 10 * host::kNsPerMs;   // final answer read -> removal
    std::uint64_t arrival_delay_ns = 100 * host::kNsPerMs;  // removal -> arrival running the firmware
    bool framing_faults_are_violations = true;               // see BlockRefusal::framing
    wlan_fw::FirmwareConfig firmware;                         // the firmware that runs after the download
};

enum class AckCorruption {
    status,     // the status word garbled (non-zero) although the block was taken
    truncated,  // a 3-byte answer
};

struct ReceivedTransfer {
    std::uint64_t time_ns;
    UCHAR endpoint;
    std::vector<std::uint8_t> bytes;
};

// Something the device found wrong in what it received.
struct DeviceReport {
    std::uint64_t time_ns;
    std::string what;
};

class WlanUsbDevice;

// Faults the device can be told to show. Transfer faults count transfers on an endpoint from now on (1 = the
// next); block faults count tries of the block with that sequence number.
class WlanUsbFaults {
public:
    void fail_transfer(UCHAR endpoint, std::uint64_t nth = 1, USBD_STATUS usbd = USBD_STATUS_DEV_NOT_RESPONDING,
                       NTSTATUS status = STATUS_UNSUCCESSFUL, std::uint64_t count = 1);
    void stall_transfer(UCHAR endpoint, std::uint64_t nth = 1);
    void hold_transfer(UCHAR endpoint, std::uint64_t nth = 1, std::uint64_t count = 1);
    void complete_immediately(UCHAR endpoint, std::uint64_t nth = 1, std::uint64_t count = 1);  // count 0: all
    void delay_transfer(UCHAR endpoint, std::uint64_t delay_ns, std::uint64_t nth = 1, std::uint64_t count = 1);
    // The USB stack refuses the submission: the driver's call returns `status` at once, the device sees nothing.
    void refuse_transfer(UCHAR endpoint, std::uint64_t nth = 1, NTSTATUS status = STATUS_INVALID_PARAMETER,
                         USBD_STATUS usbd = USBD_STATUS_INVALID_PARAMETER, std::uint64_t count = 1);
    void fail_descriptor_read(UCHAR descriptor_type, unsigned times = 1);

    void reject_block(std::uint32_t sequence, unsigned tries = 1, std::uint32_t status = kAckBadCrc);
    void corrupt_ack(std::uint32_t sequence, unsigned tries = 1, AckCorruption how = AckCorruption::status);
    void silence_block(std::uint32_t sequence, unsigned tries = 1);  // the block is lost: no answer
    void remove_on_block(std::uint32_t sequence);                     // the device leaves as the block arrives

    // The faults planned so far, in order, and whether the nth of them has acted yet.
    std::size_t planned() const { return fired_.size(); }
    bool fired(std::size_t n) const { return n < fired_.size() && fired_[n](); }

private:
    friend class WlanUsbDevice;
    enum class BlockAction { reject, corrupt, silence, remove };
    struct BlockRule {
        BlockAction action;
        unsigned remaining;
        std::uint32_t status;
        AckCorruption how;
    };
    explicit WlanUsbFaults(host::UsbBus& bus) : bus_(bus) {}
    void plan_transfer_fault(const host::UsbTransferFault& fault);
    void plan_block_rule(std::uint32_t sequence, BlockRule rule);
    std::optional<BlockRule> take_block_rule(std::uint32_t sequence);
    bool take_descriptor_failure(UCHAR descriptor_type);

    host::UsbBus& bus_;
    std::multimap<std::uint32_t, BlockRule> block_rules_;
    std::map<UCHAR, unsigned> descriptor_failures_;
    std::map<UCHAR, unsigned> descriptor_failures_taken_;
    std::vector<std::function<bool()>> fired_;
};

class WlanUsbDevice : public host::UsbDeviceModel {
public:
    explicit WlanUsbDevice(host::UsbBus& bus, WlanUsbConfig config = {});
    ~WlanUsbDevice() override;
    WlanUsbDevice(const WlanUsbDevice&) = delete;
    WlanUsbDevice& operator=(const WlanUsbDevice&) = delete;

    // Plug and Play: enumerate with the present identity; leave (surprise removal) now or later.
    void plug();
    void remove();
    void remove_after(std::uint64_t delay_ns);

    Personality personality() const { return personality_; }
    UsbIdentity identity() const;
    // The descriptors it answers with; a change shows in the next descriptor read.
    UsbLayout& layout() { return config_.layout; }
    host::UsbBus& bus() { return bus_; }
    WlanUsbFaults& faults() { return faults_; }
    const BootLoader& boot_loader() const { return boot_loader_; }
    // True from the final block's answer until the device is back with the firmware's identity.
    bool restarting() const { return restart_token_ != 0; }

    // IN transfers, each completing one read the host has posted.
    void queue_command_response(std::span<const std::uint8_t> response);  // the type word goes in front
    void queue_event(std::uint32_t event_word, std::span<const std::uint8_t> body);
    void queue_data(std::vector<std::uint8_t> transfer);
    // One data transfer holding the packets, each starting kAggregateAlignment-aligned after the previous one's
    // start; with zero_terminator, 18 zero bytes follow at the next aligned start.
    void queue_aggregate(const std::vector<std::vector<std::uint8_t>>& packets, bool zero_terminator = false);
    void queue_in(UCHAR endpoint, std::vector<std::uint8_t> bytes, USBD_STATUS status = USBD_STATUS_SUCCESS);

    // OUT transfers received while the firmware runs (zero-length ones only counted): the latest record_limit,
    // oldest first, so a long run's record stays bounded.
    const std::deque<ReceivedTransfer>& received() const { return received_; }
    std::size_t record_limit = 8192;
    std::vector<ReceivedTransfer> received_on(UCHAR endpoint) const;
    std::size_t zero_length_packets(UCHAR endpoint) const;
    // The running firmware's hand: called for every non-empty OUT transfer after the checks; its status
    // completes the transfer.
    // Without a handler the transfers go to the running firmware.
    using OutHandler = std::function<USBD_STATUS(UCHAR endpoint, std::span<const std::uint8_t> bytes)>;
    void set_out_handler(OutHandler handler) { out_handler_ = std::move(handler); }
    // The running firmware: commands from endpoint 1, data from endpoint 2, its answers, events and frames
    // queued on endpoints 0x81 and 0x82. Null while the boot loader shows; a fresh one after each download.
    wlan_fw::FirmwareSim* firmware() { return firmware_.get(); }

    const std::vector<DeviceReport>& reports() const { return reports_; }

    static std::uint32_t make_event_word(std::uint16_t event_id, std::uint8_t bss_num, std::uint8_t bss_type);
    static std::vector<std::uint8_t> make_command_response(std::uint16_t command_code, std::uint16_t sequence,
                                                           std::uint16_t result, std::span<const std::uint8_t> body);

    // host::UsbDeviceModel
    std::vector<std::uint8_t> device_descriptor() const override;
    std::vector<std::uint8_t> configuration_descriptor() const override;
    host::UsbInTransfer get_descriptor(UCHAR descriptor_type, UCHAR index, USHORT language_id) override;
    USBD_STATUS bulk_out(UCHAR endpoint_address, std::span<const std::uint8_t> data) override;

private:
    USBD_STATUS boot_loader_out(std::span<const std::uint8_t> data);
    USBD_STATUS firmware_out(UCHAR endpoint_address, std::span<const std::uint8_t> data);
    void report(std::string what, bool violation);
    void begin_restart();
    void start_firmware();
    std::uint64_t schedule(std::uint64_t delay_ns, std::string label, std::function<void()> run);
    void unschedule(std::uint64_t token);

    host::Machine& machine_;
    host::UsbBus& bus_;
    WlanUsbConfig config_;
    Personality personality_;
    WlanUsbFaults faults_;
    BootLoader boot_loader_;
    std::deque<ReceivedTransfer> received_;
    std::map<UCHAR, std::size_t> zero_length_packets_;
    OutHandler out_handler_;
    std::vector<DeviceReport> reports_;
    std::uint64_t restart_token_ = 0;
    std::uint64_t fallback_token_ = 0;
    std::map<std::uint64_t, std::uint64_t> scheduled_;  // token -> machine event id
    std::uint64_t next_token_ = 1;
    std::unique_ptr<wlan_fw::FirmwareSim> firmware_;  // last: goes first, taking its scheduled transfers along
};

}  // namespace wlan_usb
