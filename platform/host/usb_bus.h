// The USB bus below a miniport: one physical device object per enumeration, URBs routed to a device model,
// completions from the scheduler at DISPATCH_LEVEL, cancel, abort, stalls, removal and re-enumeration.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/bus_device.h"
#include "platform/usb.h"

namespace host {

class Machine;
class UsbBus;

// One IN transfer the device has ready for the host.
struct UsbInTransfer {
    std::vector<std::uint8_t> data;
    USBD_STATUS status = USBD_STATUS_SUCCESS;  // a failing status completes the host's read with no data
    std::function<void()> on_delivered;        // runs once a read has completed with this transfer's last byte
};

// The device side of the bus. The bus owns nothing of it; the model must outlive its plugging.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;
    // The descriptors as the device sends them: the device descriptor (18 bytes) and the whole configuration
    // (wTotalLength bytes, or whatever a test makes of it).
    virtual std::vector<std::uint8_t> device_descriptor() const = 0;
    virtual std::vector<std::uint8_t> configuration_descriptor() const = 0;
    // A GET_DESCRIPTOR control read. The default answers types 1 and 2 from the two calls above and stalls
    // everything else.
    virtual UsbInTransfer get_descriptor(UCHAR descriptor_type, UCHAR index, USHORT language_id);
    // A bulk or interrupt OUT transfer reached the device (zero-length ones too). Its status completes it;
    // USBD_STATUS_STALL_PID also halts the endpoint until the host resets the pipe.
    virtual USBD_STATUS bulk_out(UCHAR endpoint_address, std::span<const std::uint8_t> data) = 0;
    // The host selected the configuration with this value (0: unconfigured).
    virtual void configured(UCHAR configuration_value) { (void)configuration_value; }
};

// Something a test or the NDIS host wants to do to particular transfers.
enum class UsbFaultAction {
    fail,       // complete with usbd_status/status; OUT data does not reach the device, queued IN data stays
    stall,      // complete with USBD_STATUS_STALL_PID and halt the endpoint until a pipe reset
    hold,       // never complete by itself (the transfers behind it wait too) until cancel, abort or removal
    immediate,  // complete inside IofCallDriver when possible (OUT always, IN when data is queued)
    delay,      // take delay_ns on the bus instead of the usual latency
    refuse,     // the stack refuses the submission: completed with status/usbd_status inside IofCallDriver, which
                // returns that status; nothing reaches the device and nothing is queued
};

struct UsbTransferFault {
    UCHAR endpoint_address = 0;  // with its direction bit; 0x00 for control requests (descriptor reads, select)
    UsbFaultAction action = UsbFaultAction::fail;
    std::uint64_t nth = 1;    // the nth transfer submitted on the endpoint from now on (1 = the next)
    std::uint64_t count = 1;  // how many transfers from the nth on; 0 = every one from then on
    USBD_STATUS usbd_status = USBD_STATUS_DEV_NOT_RESPONDING;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::uint64_t delay_ns = 0;
};

// One finished request, as the bus saw it.
struct UsbTransferRecord {
    std::uint64_t time_ns = 0;
    std::uint64_t enumeration = 0;
    UCHAR endpoint_address = 0;  // 0x00 for control requests
    USHORT function = 0;         // URB function; 0xFFFF for the idle notification
    ULONG requested = 0;
    ULONG moved = 0;
    std::vector<std::uint8_t> data;  // OUT: the bytes sent; IN: the bytes delivered
    USBD_STATUS usbd_status = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    bool completed_inline = false;  // inside IofCallDriver
};
constexpr USHORT kUsbIdleFunction = 0xFFFF;

// "USBD_STATUS_STALL_PID" for a USBD status value; null when it names none.
const char* usbd_status_name_or_null(USBD_STATUS status);

// Told about Plug and Play on the bus (the NDIS host halts the adapter of a removed device and initialises
// one for an arrived device). Calls come from plug()/unplug(), which a device model may run from a
// PASSIVE_LEVEL scheduler event, possibly while a driver waits inside a miniport handler.
class UsbBusListener {
public:
    virtual ~UsbBusListener() = default;
    virtual void device_arrived(UsbBus& bus, DEVICE_OBJECT* physical_device_object) = 0;
    virtual void device_removed(UsbBus& bus, DEVICE_OBJECT* physical_device_object) = 0;
};

struct UsbBusConfig {
    std::string name = "usb";
    std::uint64_t transfer_latency_ns = 125'000;  // a bulk transfer on the bus
    std::uint64_t control_latency_ns = 250'000;   // a control request
    unsigned completion_processor = 0;            // where completions run
    std::size_t transfer_log_limit = 8192;        // finished requests kept in transfers(); the oldest go first
};

class UsbBus : private IrpHandler {
public:
    explicit UsbBus(UsbBusConfig config = {});
    ~UsbBus() override;
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plug and Play. plug() enumerates the device with a new physical device object; unplug() is a surprise
    // removal: every outstanding request completes with STATUS_DEVICE_NOT_CONNECTED (USBD_STATUS_DEVICE_GONE)
    // and every later one on that device object fails at once with STATUS_NO_SUCH_DEVICE. Both tell the
    // listeners. Old device objects stay valid (and fail) for the bus's lifetime.
    void plug(UsbDeviceModel& device);
    void unplug();
    // A model being destroyed while plugged leaves quietly: as unplug(), without telling the listeners.
    void detach(UsbDeviceModel& device);
    bool plugged() const;
    UsbDeviceModel* device() const;
    // The physical device object of the present enumeration (null when nothing is plugged): the target of
    // the driver's USB requests, handed to the miniport as its physical and next lower device object.
    DEVICE_OBJECT* physical_device_object() const;
    std::uint64_t enumerations() const { return enumerations_; }
    bool configured() const;

    void add_listener(UsbBusListener* listener);
    void remove_listener(UsbBusListener* listener);

    // IN transfers the device has ready, per endpoint address; each completes one posted read.
    void queue_in(UCHAR endpoint_address, UsbInTransfer transfer);
    std::size_t queued_in(UCHAR endpoint_address) const;
    void clear_in(UCHAR endpoint_address);

    // Requests the bus holds for the driver.
    std::size_t pending_transfers(UCHAR endpoint_address) const;
    std::size_t outstanding_requests() const { return requests_.size(); }
    bool halted(UCHAR endpoint_address) const;
    // The pipe settings the last select gave an endpoint (MaximumTransferSize as the driver asked).
    std::uint32_t max_packet_size(UCHAR endpoint_address) const;

    // Returns the rule's number, for fault_hits.
    std::size_t add_fault(const UsbTransferFault& fault);
    void clear_faults();
    // How many transfers a rule has acted on so far (0 for a rule cleared or never added).
    std::uint64_t fault_hits(std::size_t rule) const { return rule < faults_.size() ? faults_[rule].hits : 0; }

    // The finished requests (the latest transfer_log_limit of them), in completion order.
    const std::vector<UsbTransferRecord>& transfers() const { return transfers_; }
    std::vector<UsbTransferRecord> transfers_on(UCHAR endpoint_address) const;
    void clear_transfers() { transfers_.clear(); }
    // Runs after each finished request (after its completion routine); it may unplug the device.
    void set_transfer_observer(std::function<void(const UsbTransferRecord&)> observer);

    // Selective suspend: how the bus answers an idle notification request.
    enum class IdleAnswer { pend, complete_at_once };
    void set_idle_answer(IdleAnswer answer, NTSTATUS status = STATUS_SUCCESS);
    bool idle_request_pending() const;
    // The hub is ready to suspend: runs the pending request's idle callback at PASSIVE_LEVEL, then suspends the
    // device's port. False when no idle notification is pending. While the port is suspended nothing moves on the
    // bus: no transfer or control request completes by itself and new ones wait behind the posted ones; cancel,
    // pipe abort and removal still end them. The port resumes when the idle notification ends (cancelled or
    // completed by the hub), before its completion routine runs, and the held requests go on in order.
    bool suspend();
    bool suspended() const;
    // The hub completes the pending idle notification (from the scheduler, DISPATCH_LEVEL).
    bool complete_idle_request(NTSTATUS status);
    std::uint64_t idle_callbacks() const { return idle_callbacks_; }

private:
    enum class RequestKind { transfer, get_descriptor, select_configuration, pipe_abort, pipe_reset, idle };

    struct Endpoint {
        UCHAR address = 0;
        UCHAR attributes = 0;
        USHORT max_packet = 0;
        UCHAR interval = 0;
        bool halted = false;
        std::deque<IRP*> queue;            // transfers in submission order
        std::deque<UsbInTransfer> in_data;  // IN endpoints: what the device has ready
        std::uint64_t submitted = 0;
        std::uint64_t service_token = 0;  // a scheduled service of the queue head (0: none)
    };

    struct Enumeration {
        std::uint64_t number = 0;
        std::unique_ptr<BusDevice> pdo;
        UsbDeviceModel* model = nullptr;
        bool removed = false;
        bool configured = false;
        bool suspended = false;  // selective suspend: the port is down, nothing completes by itself
        std::map<UCHAR, Endpoint> endpoints;
        std::set<const void*> pipes;  // pipe handles of the selected configuration
    };

    struct BufferWitness {  // the live block that held a transfer buffer when it was submitted
        const void* block = nullptr;
        std::uint64_t serial = 0;
        std::size_t room = SIZE_MAX;  // bytes of the block from the buffer's start on
    };

    struct Request {
        IRP* irp = nullptr;
        URB* urb = nullptr;
        Enumeration* enumeration = nullptr;
        RequestKind kind = RequestKind::transfer;
        UCHAR endpoint = 0;
        USHORT function = 0;
        ULONG requested = 0;
        std::uint64_t order = 0;
        bool executing = false;  // taken off its queue and being carried out
        bool hold = false;
        bool immediate = false;
        std::optional<UsbTransferFault> fault;
        std::uint64_t delay_ns = 0;
        BufferWitness witness;
        std::uint64_t completion_token = 0;  // completion scheduled (0: not yet)
    };

    struct Outcome {
        NTSTATUS status = STATUS_SUCCESS;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        ULONG moved = 0;
        std::vector<std::uint8_t> data;
        std::function<void()> on_delivered;
    };

    NTSTATUS dispatch_irp(DEVICE_OBJECT* device_object, IRP* irp) override;
    void cancel_irp(DEVICE_OBJECT* device_object, IRP* irp) override;

    Enumeration* enumeration_of(DEVICE_OBJECT* device_object);
    void notify(bool arrived, DEVICE_OBJECT* physical_device_object);
    NTSTATUS submit_urb(Enumeration& enumeration, IRP* irp, URB* urb);
    NTSTATUS submit_transfer(Enumeration& enumeration, IRP* irp, URB* urb);
    NTSTATUS submit_control(Enumeration& enumeration, IRP* irp, URB* urb, RequestKind kind);
    NTSTATUS submit_pipe_request(Enumeration& enumeration, IRP* irp, URB* urb);
    NTSTATUS submit_idle(Enumeration& enumeration, IRP* irp);
    NTSTATUS finish_now(IRP* irp, URB* urb, UCHAR endpoint, NTSTATUS status, USBD_STATUS usbd);
    NTSTATUS enqueue(Enumeration& enumeration, Endpoint& endpoint, Request request);
    void pend(IRP* irp, bool cancellable);

    std::optional<UsbTransferFault> take_fault(UCHAR endpoint_address, std::uint64_t index);
    void kick(Enumeration& enumeration, UCHAR endpoint_address);
    void resume(Enumeration& enumeration);
    void service(std::uint64_t enumeration_number, UCHAR endpoint_address);
    bool ready(const Endpoint& endpoint, const Request& request) const;
    Outcome execute(Enumeration& enumeration, Endpoint& endpoint, Request& request);
    Outcome execute_transfer(Enumeration& enumeration, Endpoint& endpoint, Request& request);
    Outcome execute_get_descriptor(Enumeration& enumeration, Request& request);
    Outcome execute_select(Enumeration& enumeration, Request& request);
    void complete(IRP* irp, Outcome outcome, bool completed_inline);
    void complete_later(IRP* irp, NTSTATUS status, USBD_STATUS usbd);
    void log(const UsbTransferRecord& record);
    void fail_all(Enumeration& enumeration, NTSTATUS status, USBD_STATUS usbd);
    void cancel_transfers_on(Enumeration& enumeration, Endpoint& endpoint);
    Endpoint* pipe(Enumeration& enumeration, USBD_PIPE_HANDLE handle);
    void forget_from_queue(Request& request);
    bool buffer_usable(const Request& request, const char* what);
    BufferWitness witness_buffer(const void* buffer, std::size_t length, const char* what);

    std::uint64_t schedule(std::uint64_t delay_ns, KIRQL irql, std::string label, std::function<void()> run);
    void unschedule(std::uint64_t token);

    Machine& machine_;
    UsbBusConfig config_;
    std::vector<std::unique_ptr<Enumeration>> enumerations_list_;
    Enumeration* present_ = nullptr;
    std::uint64_t enumerations_ = 0;
    std::map<IRP*, Request> requests_;
    std::uint64_t next_order_ = 1;
    std::vector<UsbBusListener*> listeners_;
    struct FaultRule {
        UsbTransferFault fault;
        std::uint64_t first;
        std::uint64_t last;  // inclusive; UINT64_MAX for every one
        std::uint64_t hits = 0;
    };
    std::vector<FaultRule> faults_;
    std::map<UCHAR, std::uint64_t> submitted_;  // per endpoint address, across enumerations (fault counting)
    std::vector<UsbTransferRecord> transfers_;
    std::function<void(const UsbTransferRecord&)> observer_;
    IdleAnswer idle_answer_ = IdleAnswer::pend;
    NTSTATUS idle_status_ = STATUS_SUCCESS;
    IRP* idle_irp_ = nullptr;
    std::uint64_t idle_callbacks_ = 0;
    std::map<std::uint64_t, std::uint64_t> scheduled_;  // token -> machine event id
    std::uint64_t next_token_ = 1;
    int executing_ = 0;  // > 0 while a request is carried out (the device model is running)
};

}  // namespace host
