// The TAP peer: namespaces and TAP interfaces made with ip(8) and /dev/net/tun, the capture file, and the pump that
// moves frames between the Linux stacks and the simulated controller and driver.
#include "tap_peer.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/ndis_pnp.h"

namespace tap_peer {

namespace {

constexpr std::size_t kMaxFrame = 1518;
constexpr std::uint64_t kMaxVirtualStepNs = 2'000'000;
constexpr std::size_t kMinFrame = 60;
constexpr std::size_t kRecordWindow = 1024;

std::int64_t real_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CommandResult shell(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) result.output += buffer.data();
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

int open_tap(const std::string& name, std::string& error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open /dev/net/tun: " + std::string(std::strerror(errno));
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        error = "TUNSETIFF " + name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string mac_text(const std::uint8_t mac[6]) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// A frame as the wire carries it: short frames padded with zeros to the 60-byte minimum.
bool same_frame(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> seen) {
    if (seen.size() < sent.size()) return false;
    if (!std::equal(sent.begin(), sent.end(), seen.begin())) return false;
    if (seen.size() == sent.size()) return true;
    if (seen.size() > std::max(sent.size(), kMinFrame)) return false;
    return std::all_of(seen.begin() + static_cast<std::ptrdiff_t>(sent.size()), seen.end(),
                       [](std::uint8_t b) { return b == 0; });
}

// One frame from a TAP interface into `buffer`; empty when none is waiting.
std::span<const std::uint8_t> read_frame(int fd, std::span<std::uint8_t> buffer) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return {};
    return buffer.first(static_cast<std::size_t>(n));
}

}  // namespace

std::string unavailable_reason() {
    if (geteuid() != 0) return "not root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    const std::string probe = "sarvnd-probe-" + std::to_string(getpid());
    if (shell("ip netns add " + probe).exit_code != 0) return "no network namespaces (ip netns add failed)";
    shell("ip netns del " + probe);
    return {};
}

// ---- Network ----

Network::Network(std::string prefix)
    : prefix_(std::move(prefix)), wire_ns_(prefix_ + "-wire"), host_ns_(prefix_ + "-host") {}

Network::~Network() { teardown(); }

bool Network::setup(const std::uint8_t host_mac[6], std::string& error) {
    const std::string wire_tap = "sw" + std::to_string(getpid());
    const std::string host_tap = "sh" + std::to_string(getpid());
    const auto step = [&](const std::string& command) {
        const CommandResult r = shell(command);
        if (r.exit_code != 0 && error.empty()) error = command + ": " + r.output;
        return r.exit_code == 0;
    };
    if (!step("ip netns add " + wire_ns_)) return false;
    wire_made_ = true;
    if (!step("ip netns add " + host_ns_)) return false;
    host_made_ = true;
    wire_fd_ = open_tap(wire_tap, error);
    if (wire_fd_ < 0) return false;
    host_fd_ = open_tap(host_tap, error);
    if (host_fd_ < 0) return false;
    // Traffic stays inside the two namespaces: each holds one interface and its loopback, nothing else.
    bool ok = step("ip link set " + wire_tap + " netns " + wire_ns_) && step("ip link set " + host_tap + " netns " + host_ns_);
    for (const auto& [ns, tap, address] : {std::tuple{wire_ns_, wire_tap, std::string(kWireAddress)},
                                           std::tuple{host_ns_, host_tap, std::string(kHostAddress)}}) {
        ok = ok && step("ip -n " + ns + " link set lo up") &&
             step("ip netns exec " + ns + " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
             (ns != host_ns_ || step("ip -n " + ns + " link set " + tap + " address " + mac_text(host_mac))) &&
             step("ip -n " + ns + " link set " + tap + " mtu 1500") &&
             step("ip -n " + ns + " addr add " + address + "/24 dev " + tap) && step("ip -n " + ns + " link set " + tap + " up");
    }
    return ok;
}

void Network::teardown() {
    // Whatever still runs inside (an iperf3 server no client reached) would keep a namespace alive.
    for (const std::string& ns : {wire_ns_, host_ns_}) shell("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9");
    if (wire_fd_ >= 0) ::close(wire_fd_);
    if (host_fd_ >= 0) ::close(host_fd_);
    wire_fd_ = host_fd_ = -1;
    if (wire_made_) shell("ip netns del " + wire_ns_);
    if (host_made_) shell("ip netns del " + host_ns_);
    wire_made_ = host_made_ = false;
}

CommandResult Network::run(const std::string& ns, const std::string& command) const {
    return shell("ip netns exec " + ns + " " + command);
}

bool Network::start_iperf_server() const {
    if (run(wire_ns_, "iperf3 -s -D -1 -p 5201").exit_code != 0) return false;
    return run(wire_ns_, "sh -c 'for i in $(seq 100); do ss -ltn | grep -q :5201 && exit 0; sleep 0.02; done; exit 1'")
               .exit_code == 0;
}

// ---- Capture ----

Capture::Capture(const std::string& path) : file_(path, tools::kLinkTypeEthernet) {}

void Capture::write(std::span<const std::uint8_t> frame) {
    // Stamped with the wall clock: the frames are real traffic between the two network stacks.
    timeval now{};
    gettimeofday(&now, nullptr);
    const std::uint64_t ns =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_usec) * 1000u;
    file_.write(ns, frame);
}

// ---- FrameQueue ----

void FrameQueue::push(std::span<const std::uint8_t> frame) {
    if (spare_.empty()) {
        frames_.emplace_back(frame.begin(), frame.end());
        return;
    }
    frames_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    frames_.back().assign(frame.begin(), frame.end());
}

void FrameQueue::pop() {
    spare_.push_back(std::move(frames_.front()));
    frames_.pop_front();
}

// ---- DriverPeer ----

DriverPeer::DriverPeer(host::Machine& machine, host::Adapter& adapter, devices::EthController& nic, Network& network,
                       Capture* capture)
    : machine_(machine), adapter_(adapter), nic_(nic), network_(network), capture_(capture),
      read_buffer_(kMaxFrame + 4), batch_storage_(kBatch * kSlot) {
    batch_.reserve(kBatch);
    // Each pass reads the records it needs at once (at most 64 frames each way), so a short window does: the
    // records and the frames they hold then stay in the caches.
    adapter_.record_limit = kRecordWindow;
    receives_seen_ = adapter_.receives_indicated();
    sends_scanned_ = adapter_.sends_made();
    // What the controller sends goes out of the wire side's TAP, in the capture first.
    nic_.chip().datapath().connect([this](std::span<const std::uint8_t> frame) {
        ++counts_.put_on_wire;
        if (capture_ != nullptr) capture_->write(frame);
        const host::SendRecord* expected =
            expected_on_wire_.empty() ? nullptr : adapter_.send_record(expected_on_wire_.front());
        if (expected != nullptr && expected->frames.size() == 1 && same_frame(expected->frames[0], frame)) {
            expected_on_wire_.pop_front();
        } else {
            ++counts_.send_mismatches;
        }
        (void)::write(network_.wire_fd(), frame.data(), frame.size());
    });
    last_ns_ = real_ns();
}

std::size_t DriverPeer::in_flight() const {
    return expected_on_wire_.size() + expected_indicated_.size();
}

void DriverPeer::pump(int wait_ms) {
    // The wait ends when the machine's next event falls due on the real clock (an interrupt held back by
    // moderation, a timer), so the machine never lags its own schedule by a whole wait.
    std::int64_t wait_ns = static_cast<std::int64_t>(wait_ms) * 1'000'000;
    if (const auto due = machine_.next_due()) {
        const std::int64_t ahead = static_cast<std::int64_t>(*due - std::min(*due, machine_.now_ns())) -
                                   (real_ns() - last_ns_);
        wait_ns = std::clamp<std::int64_t>(ahead, 0, wait_ns);
    }
    pollfd fds[2] = {{network_.wire_fd(), POLLIN, 0}, {network_.host_fd(), POLLIN, 0}};
    const timespec wait{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    ::ppoll(fds, 2, &wait, nullptr);
    // From the wire: the controller receives the frames waiting, back to back as a wire delivers them, and then
    // the machine runs (the capture sees each frame).
    for (std::size_t i = 0; i < kBatch; ++i) {
        const auto frame = read_frame(network_.wire_fd(), read_buffer_);
        if (frame.empty()) break;
        ++counts_.from_wire;
        if (capture_ != nullptr) capture_->write(frame);
        if (nic_.chip().datapath().receive(frame)) {
            expected_indicated_.push(frame);
        } else {
            ++counts_.receive_drops;
        }
    }
    machine_.run_due();
    // From the host stack: NDIS sends them down, one list per frame, in one call.
    batch_.clear();
    for (std::size_t i = 0; i < kBatch; ++i) {
        const auto frame = read_frame(network_.host_fd(), std::span(batch_storage_).subspan(i * kSlot, kSlot));
        if (frame.empty()) break;
        ++counts_.sent_by_stack;
        batch_.push_back(frame);
    }
    if (!batch_.empty()) {
        // The ids the sends will get, expected before the call: a frame may reach the wire inside it.
        const std::uint64_t first = adapter_.sends_made() + 1;
        for (std::uint64_t id = first; id < first + batch_.size(); ++id) expected_on_wire_.push_back(id);
        const std::vector<std::uint64_t> ids = adapter_.send_copies(batch_);
        if (ids.size() != batch_.size() || (!ids.empty() && ids.front() != first)) {
            // Refused by the host: lost, and nothing of this batch is expected any more.
            counts_.send_mismatches += batch_.size();
            while (!expected_on_wire_.empty() && expected_on_wire_.back() >= first) expected_on_wire_.pop_back();
        }
        machine_.run_due();
    }
    // The machine follows the real clock, a bounded step at a time.
    const std::int64_t now = real_ns();
    const std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(now - last_ns_), kMaxVirtualStepNs);
    last_ns_ = now;
    machine_.advance(step);
    machine_.run_due();
    // Indications go up into the host stack, in order, checked against what the wire delivered.
    for (; receives_seen_ < adapter_.receives_indicated(); ++receives_seen_) {
        const host::ReceiveRecord* record = adapter_.receive_record(receives_seen_ + 1);
        if (record == nullptr) {  // left the host's window unread: counted as lost
            ++counts_.receive_mismatches;
            continue;
        }
        for (const auto& frame : record->frames) {
            ++counts_.indicated;
            if (const auto* expected = expected_indicated_.front(); expected != nullptr && frame == *expected) {
                expected_indicated_.pop();
            } else {
                ++counts_.receive_mismatches;
            }
            (void)::write(network_.host_fd(), frame.data(), frame.size());
        }
    }
    adapter_.return_receives();
    for (; sends_scanned_ < adapter_.sends_made(); ++sends_scanned_) {
        const host::SendRecord* record = adapter_.send_record(sends_scanned_ + 1);
        if (record == nullptr) continue;
        if (!record->completed) break;
        if (record->status != 0) ++counts_.send_failures;
    }
    adapter_.release_completed_sends();
}

void DriverPeer::pump_until(const std::function<bool()>& done) {
    while (!done()) pump(1);
    // What is still on its way finishes (bounded).
    for (int i = 0; i < 200 && in_flight() != 0; ++i) pump(1);
}

// ---- DriverRig ----

struct DriverRig::Members {
    DriverRig::Loader load;
    DriverRig::FilterFallback fallback;
    bool filter_set = false;
    host::Machine machine;
    host::NdisHost ndis{machine};
    std::unique_ptr<devices::EthController> nic;
    host::Driver* driver = nullptr;
    host::Adapter* adapter = nullptr;
    std::uint8_t mac[6] = {};
};

DriverRig::DriverRig(Loader load, FilterFallback fallback) : parts_(std::make_unique<Members>()) {
    parts_->load = std::move(load);
    parts_->fallback = std::move(fallback);
}

DriverRig::~DriverRig() { stop(); }

bool DriverRig::start(std::string& error) {
    Members& p = *parts_;
    p.driver = p.load(p.ndis);
    if (p.driver == nullptr || !p.driver->loaded()) {
        error = "the driver did not load";
        p.driver = nullptr;
        return false;
    }
    auto board = devices::board_for(0x4700);
    if (!board) {
        error = "no board";
        return false;
    }
    std::copy(board->mac_address.begin(), board->mac_address.end(), p.mac);
    p.nic = std::make_unique<devices::EthController>(*board);
    p.adapter = host::plug_pci_device(*p.driver, p.nic->slot()).adapter;
    if (p.adapter == nullptr || p.adapter->initialize() != 0 || p.adapter->restart() != 0) {
        error = "the adapter did not start";
        return false;
    }
    constexpr ULONG kFilter = 0x1 | 0x2 | 0x8;  // directed, multicast, broadcast
    p.filter_set = p.adapter->set_value(OID_GEN_CURRENT_PACKET_FILTER, kFilter).status == 0;
    if (!p.filter_set && p.fallback) {
        p.fallback(*p.adapter, kFilter);
        p.filter_set = true;
    }
    p.machine.advance(1'000'000'000);  // the link comes up and is indicated
    bool connected = false;
    for (const auto& status : p.adapter->status_indications()) {
        if (status.code == NDIS_STATUS_LINK_STATE && status.buffer.size() >= 8) connected = status.buffer[4] == 1;
    }
    if (!connected) {
        error = "the link did not come up";
        return false;
    }
    return true;
}

void DriverRig::stop() {
    Members& p = *parts_;
    if (p.adapter == nullptr) {
        if (p.driver != nullptr) p.driver->unload();
        p.driver = nullptr;
        return;
    }
    // An adapter whose initialize failed was never started: it is unplugged without a halt.
    const host::AdapterState state = p.adapter->state();
    if (state == host::AdapterState::Paused || state == host::AdapterState::Running) {
        p.adapter->return_receives();
        p.adapter->halt();
    }
    host::unplug_pci_device(*p.adapter);
    p.adapter = nullptr;
    p.driver->unload();
    p.driver = nullptr;
}

host::Machine& DriverRig::machine() { return parts_->machine; }
host::Adapter& DriverRig::adapter() { return *parts_->adapter; }
devices::EthController& DriverRig::nic() { return *parts_->nic; }
const std::uint8_t* DriverRig::station_address() const { return parts_->mac; }
bool DriverRig::filter_set() const { return parts_->filter_set; }

std::uint64_t bridge_until(Network& network, const std::function<bool()>& done) {
    std::array<std::uint8_t, kMaxFrame + 4> buffer{};
    std::uint64_t copied = 0;
    while (!done()) {
        pollfd fds[2] = {{network.wire_fd(), POLLIN, 0}, {network.host_fd(), POLLIN, 0}};
        ::poll(fds, 2, 1);
        for (int i = 0; i < 64; ++i) {
            const auto frame = read_frame(network.wire_fd(), buffer);
            if (frame.empty()) break;
            (void)::write(network.host_fd(), frame.data(), frame.size());
            ++copied;
        }
        for (int i = 0; i < 64; ++i) {
            const auto frame = read_frame(network.host_fd(), buffer);
            if (frame.empty()) break;
            (void)::write(network.wire_fd(), frame.data(), frame.size());
            ++copied;
        }
    }
    return copied;
}

CommandResult run_while(const Network& network, const std::string& ns, const std::string& command,
                        const std::function<void(const std::function<bool()>&)>& pump) {
    std::atomic<bool> done{false};
    CommandResult result;
    std::thread runner([&] {
        result = network.run(ns, command);
        done = true;
    });
    pump([&] { return done.load(); });
    runner.join();
    return result;
}

double iperf_receiver_bits(const std::string& output) {
    const auto at = output.rfind(" receiver");
    if (at == std::string::npos) return 0;
    const auto line_start = output.rfind('\n', at);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    const std::string line = output.substr(from, at - from);
    for (const auto& [unit, scale] : {std::pair{" Gbits/sec", 1e9}, std::pair{" Mbits/sec", 1e6},
                                      std::pair{" Kbits/sec", 1e3}}) {
        const auto u = line.find(unit);
        if (u == std::string::npos || u == 0) continue;
        const auto number_start = line.rfind(' ', u - 1);
        if (number_start == std::string::npos) continue;
        return std::atof(line.substr(number_start + 1, u - number_start - 1).c_str()) * scale;
    }
    return 0;
}

}  // namespace tap_peer
