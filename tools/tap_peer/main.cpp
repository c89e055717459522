// eth_tap_peer: the Ethernet driver between two Linux network stacks. Pings both ways through the driver, and with
// --iperf SECONDS measures iperf3 through the driver beside the same run through a plain bridge of the two TAPs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

#include "host/ndis_host.h"
#include "tap_peer.h"

namespace {

// This thread's CPU time (user and system) in microseconds.
double thread_cpu_us() {
    // Sums the user and system time of the calling thread, converting seconds to microseconds
    // before adding the microsecond fields.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// An iperf_seconds value of 0 skips the iperf runs, and an empty capture path means no capture
// file.
struct Options {
    int iperf_seconds = 0;
    std::string capture;
};

void usage() {
    std::puts("usage: eth_tap_peer [--iperf SECONDS] [--capture FILE.pcap]\n"
              "  Needs root and network namespaces. Makes two namespaces, each with a TAP interface: the wire side\n"
              "  (10.199.0.1) carries the simulated controller's wire, the host side (10.199.0.2) is NDIS's upper\n"
              "  edge. Pings both ways through the driver; with --iperf, iperf3 through the driver and through a\n"
              "  plain bridge of the two TAP interfaces, each way, with the ratio and the CPU time the pumping\n"
              "  thread spent per frame it moved.");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Options that take a value consume the next argument. An unknown argument, or a value option
    // given last with no value, prints usage and exits with 2; --help prints it and exits with 0.
    // A non-numeric SECONDS reads as 0 through atoi, which skips the iperf runs.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--iperf" && i + 1 < argc) {
            options.iperf_seconds = std::atoi(argv[++i]);
        } else if (a == "--capture" && i + 1 < argc) {
            options.capture = argv[++i];
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    // Checked before any driver is loaded, so an unsuitable machine creates nothing that needs
    // undoing.
    if (const std::string why = tap_peer::unavailable_reason(); !why.empty()) {
        std::printf("eth_tap_peer: cannot run here: %s\n", why.c_str());
        return 2;
    }
    tap_peer::DriverRig rig([](host::NdisHost& ndis) { return ndis.load_image(SARVND_IMAGE); });
    std::string error;
    if (!rig.start(error)) {
        std::printf("eth_tap_peer: %s\n", error.c_str());
        return 1;
    }
    // A missing packet filter only warns: the pings still run, but the driver may indicate
    // nothing.
    if (!rig.filter_set()) {
        std::printf("eth_tap_peer: the driver does not answer the packet filter OID yet: nothing will be indicated\n");
    }
    // The pid in the prefix keeps the namespaces of concurrent runs apart.
    tap_peer::Network net("sarvnd-" + std::to_string(getpid()));
    if (!net.setup(rig.station_address(), error)) {
        std::printf("eth_tap_peer: %s\n", error.c_str());
        return 1;
    }
    // The capture points at /dev/null when no file is named, and the peer gets it only when a path
    // was given and opened; otherwise no frames are written to it.
    tap_peer::Capture capture(options.capture.empty() ? "/dev/null" : options.capture);
    tap_peer::DriverPeer peer(rig.machine(), rig.adapter(), rig.nic(), net,
                              options.capture.empty() || !capture.open() ? nullptr : &capture);
    // run_while runs the command in the namespace on another thread while this thread pumps frames
    // through the driver until the command ends.
    const auto through_driver = [&](const std::string& ns, const std::string& command) {
        return tap_peer::run_while(net, ns, command, [&](const std::function<bool()>& done) { peer.pump_until(done); });
    };
    std::printf("namespaces %s (%s) and %s (%s), the driver between them\n", net.wire_ns().c_str(),
                tap_peer::Network::kWireAddress, net.host_ns().c_str(), tap_peer::Network::kHostAddress);
    int failures = 0;
    // One ping goes from the host side to the wire address and one from the wire side to the host
    // address; each nonzero exit adds one failure.
    for (const auto& [ns, target] : {std::pair{net.host_ns(), std::string(tap_peer::Network::kWireAddress)},
                                     std::pair{net.wire_ns(), std::string(tap_peer::Network::kHostAddress)}}) {
        const auto r = through_driver(ns, "ping -c 5 -i 0.2 -W 2 " + target);
        std::printf("--- ping from %s to %s ---\n%s", ns.c_str(), target.c_str(), r.output.c_str());
        failures += r.exit_code != 0;
    }
    if (options.iperf_seconds > 0) {
        const std::string seconds = std::to_string(options.iperf_seconds);
        // Index 0 is the host-to-wire run, and index 1 is the -R run from wire to host.
        double driver_bits[2] = {}, bridge_bits[2] = {};
        // The pumping thread's CPU per frame it moved, through the driver and through the bridge.
        double driver_cpu_us[2] = {}, bridge_cpu_us[2] = {};
        std::uint64_t driver_frames[2] = {}, bridge_frames[2] = {};
        for (int reverse = 0; reverse < 2; ++reverse) {
            const std::string client = "iperf3 -c " + std::string(tap_peer::Network::kWireAddress) + " -t " + seconds +
                                       (reverse ? " -R" : "");
            // The server exits after one client, so a fresh one is started before each measured
            // run, the driver run and the bridge run alike.
            net.start_iperf_server();
            // Frames moved in either direction through the driver; the difference across the run
            // is that run's count.
            const auto moved = [&] { return peer.counts().sent_by_stack + peer.counts().from_wire; };
            const std::uint64_t frames_before = moved();
            // Only this thread's CPU time is counted, which is the pumping thread's; the iperf3
            // processes run elsewhere.
            double cpu_before = thread_cpu_us();
            driver_bits[reverse] = tap_peer::iperf_receiver_bits(through_driver(net.host_ns(), client).output);
            driver_cpu_us[reverse] = thread_cpu_us() - cpu_before;
            driver_frames[reverse] = moved() - frames_before;
            net.start_iperf_server();
            cpu_before = thread_cpu_us();
            bridge_bits[reverse] = tap_peer::iperf_receiver_bits(
                tap_peer::run_while(net, net.host_ns(), client,
                                    [&](const std::function<bool()>& done) {
                                        // The bridge copies frames straight between the two TAP
                                        // interfaces, and its return value is the number of frames
                                        // it copied.
                                        bridge_frames[reverse] = tap_peer::bridge_until(net, done);
                                    })
                    .output);
            bridge_cpu_us[reverse] = thread_cpu_us() - cpu_before;
        }
        for (int reverse = 0; reverse < 2; ++reverse) {
            // The ratio is driver throughput over bridge throughput, so 400 and 800 Mbit/s give
            // 0.50; it is 0 when the bridge measured nothing.
            std::printf("iperf3 %s: through the driver %.1f Mbit/s, plain bridge %.1f Mbit/s, ratio %.2f\n",
                        reverse ? "wire to host (receive path)" : "host to wire (send path)",
                        driver_bits[reverse] / 1e6, bridge_bits[reverse] / 1e6,
                        bridge_bits[reverse] > 0 ? driver_bits[reverse] / bridge_bits[reverse] : 0.0);
            // Zero frames give 0 rather than a division by zero; 2,000,000 us over 1,000,000
            // frames give 2.00 us a frame.
            const auto per_frame = [](double us, std::uint64_t frames) { return frames ? us / frames : 0.0; };
            std::printf("  the peer's thread: %.1f s CPU, %.2f us a frame through the driver (%llu frames); %.1f s, "
                        "%.2f us a frame through the bridge (%llu frames)\n",
                        driver_cpu_us[reverse] / 1e6, per_frame(driver_cpu_us[reverse], driver_frames[reverse]),
                        static_cast<unsigned long long>(driver_frames[reverse]), bridge_cpu_us[reverse] / 1e6,
                        per_frame(bridge_cpu_us[reverse], bridge_frames[reverse]),
                        static_cast<unsigned long long>(bridge_frames[reverse]));
        }
    }
    // These counts accumulate over the pings and the iperf runs through the driver together.
    const tap_peer::PeerCounts& c = peer.counts();
    std::printf("through the driver: %llu frames sent by the host stack, %llu on the wire; %llu from the wire, %llu "
                "indicated; %llu send and %llu receive mismatches, %llu receive drops, %llu failed sends\n",
                static_cast<unsigned long long>(c.sent_by_stack), static_cast<unsigned long long>(c.put_on_wire),
                static_cast<unsigned long long>(c.from_wire), static_cast<unsigned long long>(c.indicated),
                static_cast<unsigned long long>(c.send_mismatches),
                static_cast<unsigned long long>(c.receive_mismatches),
                static_cast<unsigned long long>(c.receive_drops), static_cast<unsigned long long>(c.send_failures));
    if (!options.capture.empty()) {
        std::printf("capture: %llu frames in %s\n", static_cast<unsigned long long>(capture.frames()),
                    options.capture.c_str());
    }
    // The driver is stopped before the locals are destroyed; the rig's destructor then finds
    // nothing left to stop, and the network's destructor removes the namespaces.
    rig.stop();
    // Only the pings decide the exit code; the iperf results never change it.
    return failures == 0 ? 0 : 1;
}
