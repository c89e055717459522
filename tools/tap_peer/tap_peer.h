// A real peer for the simulated Ethernet controller: two Linux network namespaces with one TAP interface each. The
// wire side's TAP carries the controller's wire; the host side's TAP is NDIS's upper edge, so the Linux stack in the
// host namespace sends through the driver's send path and receives through its receive path.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"
#include "wlan_capture.h"

namespace host {
class Adapter;
class Driver;
class Machine;
class NdisHost;
using Frame = std::vector<UCHAR>;
}  // namespace host
namespace devices {
class EthController;
}  // namespace devices

namespace tap_peer {

// Empty when this process can make namespaces and TAP interfaces (root, /dev/net/tun, ip); else why not.
std::string unavailable_reason();

// The result of a command run inside a namespace.
struct CommandResult {
    int exit_code = -1;
    std::string output;
};

// Two namespaces ("<prefix>-wire" with 10.199.0.1, "<prefix>-host" with 10.199.0.2), each with a TAP interface whose
// file descriptor this process keeps. Everything is removed by the destructor, also after a failed set-up.
class Network {
public:
    explicit Network(std::string prefix);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // host_mac: the host side's address (the controller's station address, so that its directed frames pass).
    bool setup(const std::uint8_t host_mac[6], std::string& error);
    int wire_fd() const { return wire_fd_; }
    int host_fd() const { return host_fd_; }
    const std::string& wire_ns() const { return wire_ns_; }
    const std::string& host_ns() const { return host_ns_; }
    static constexpr const char* kWireAddress = "10.199.0.1";
    static constexpr const char* kHostAddress = "10.199.0.2";

    // Runs a shell command inside a namespace (blocking; output captured).
    CommandResult run(const std::string& ns, const std::string& command) const;
    // An iperf3 server for one client in the wire namespace, listening on port 5201 when this returns true.
    bool start_iperf_server() const;

private:
    void teardown();
    std::string prefix_, wire_ns_, host_ns_;
    int wire_fd_ = -1, host_fd_ = -1;
    bool wire_made_ = false, host_made_ = false;
};

// A capture file of Ethernet frames (the distribution's packet-capture library); a no-op without it.
class Capture {
public:
    explicit Capture(const std::string& path);
    ~Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    bool open() const { return file_.is_open(); }
    void write(std::span<const std::uint8_t> frame);
    std::uint64_t frames() const { return file_.records(); }
    static bool available() { return tools::CaptureFile::available(); }

private:
    tools::CaptureFile file_;
};

// What passed through the driver, checked frame by frame.
struct PeerCounts {
    std::uint64_t sent_by_stack = 0;     // frames the host stack gave the driver's send path
    std::uint64_t put_on_wire = 0;       // frames the controller sent
    std::uint64_t from_wire = 0;         // frames the wire stack sent towards the controller
    std::uint64_t indicated = 0;         // frames the driver indicated to NDIS
    std::uint64_t send_mismatches = 0;   // a wire frame that is not the next frame sent (lost or changed)
    std::uint64_t receive_mismatches = 0;
    std::uint64_t receive_drops = 0;     // frames the controller had no buffer for
    std::uint64_t send_failures = 0;     // sends completed with a failure status
};

// Frames expected in order: a queue whose buffers are used again once their frame has been seen, so a long run
// keeps no more than what is in flight.
class FrameQueue {
public:
    void push(std::span<const std::uint8_t> frame);
    const std::vector<std::uint8_t>* front() const { return frames_.empty() ? nullptr : &frames_.front(); }
    void pop();
    std::size_t size() const { return frames_.size(); }

private:
    std::deque<std::vector<std::uint8_t>> frames_;
    std::vector<std::vector<std::uint8_t>> spare_;
};

// Runs the driver between the two TAP interfaces: owns no machine, runs the given one on this thread.
class DriverPeer {
public:
    DriverPeer(host::Machine& machine, host::Adapter& adapter, devices::EthController& nic, Network& network,
               Capture* capture);
    // One pass: frames in from both TAP interfaces, the machine on by the real time elapsed (at most 2 ms of
    // virtual time per pass), frames out. wait_ms bounds the wait for a frame.
    void pump(int wait_ms);
    // Pumps until done() answers true (checked between passes).
    void pump_until(const std::function<bool()>& done);
    const PeerCounts& counts() const { return counts_; }
    // Frames sent but not yet seen on the wire, and frames from the wire not yet indicated.
    std::size_t in_flight() const;

private:
    host::Machine& machine_;
    host::Adapter& adapter_;
    devices::EthController& nic_;
    Network& network_;
    Capture* capture_;
    PeerCounts counts_;
    // The sends expected on the wire, oldest first: each is compared with the copy its send record keeps.
    std::deque<std::uint64_t> expected_on_wire_;
    FrameQueue expected_indicated_;
    // At most kBatch frames each way per pass; the frames sent in one call are read into slots of one buffer.
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kSlot = 1522;
    std::vector<std::uint8_t> read_buffer_;
    std::vector<std::uint8_t> batch_storage_;
    std::vector<std::span<const std::uint8_t>> batch_;
    std::uint64_t receives_seen_ = 0;   // the id of the last receive record read
    std::uint64_t sends_scanned_ = 0;   // the id of the last send record found completed
    std::int64_t last_ns_ = 0;
};

// The simulated machine with the driver loaded for one controller, restarted and running with its link up and a
// directed, multicast and broadcast packet filter. Everything is made and used on the calling thread.
class DriverRig {
public:
    using Loader = std::function<host::Driver*(host::NdisHost&)>;
    // What sets the packet filter when its OID is not answered (a test that links the driver); none: not set.
    using FilterFallback = std::function<void(host::Adapter&, ULONG filter)>;
    explicit DriverRig(Loader load, FilterFallback fallback = {});
    ~DriverRig();
    DriverRig(const DriverRig&) = delete;
    DriverRig& operator=(const DriverRig&) = delete;
    bool start(std::string& error);
    void stop();
    host::Machine& machine();
    host::Adapter& adapter();
    devices::EthController& nic();
    const std::uint8_t* station_address() const;
    bool filter_set() const;

private:
    struct Members;
    std::unique_ptr<Members> parts_;
};

// Copies frames between the two TAP interfaces without the driver (the plain bridge a figure is compared with);
// answers the count of frames copied.
std::uint64_t bridge_until(Network& network, const std::function<bool()>& done);

// Runs a command inside a namespace on another thread while pump (given "is the command done") runs on this one.
CommandResult run_while(const Network& network, const std::string& ns, const std::string& command,
                        const std::function<void(const std::function<bool()>&)>& pump);
// The receiver's bits per second from iperf3's closing summary; 0 when there is none.
double iperf_receiver_bits(const std::string& output);

}  // namespace tap_peer
