// Real traffic through the driver: ping both ways and a short iperf3 run each way between two Linux network stacks
// in namespaces of their own, every frame checked on both sides of the driver; the wire's capture decodes. Needs
// root and network namespaces (skipped with the reason otherwise); the namespaces go away even when a check fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "common/adapter.h"
#include "devices/eth_pcie/eth_controller.h"
#include "host/ndis_host.h"
#include "miniport/driver_entry.h"
#include "tap_peer.h"

namespace tap_peer_test {

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

// The driver loaded for one simulated controller, started with its packet filter set.
tap_peer::DriverRig make_rig() {
    return tap_peer::DriverRig([](host::NdisHost& ndis) { return &ndis.load(driver_entry, {"sarvnd"}); },
                               [](host::Adapter& adapter, ULONG filter) {
                                   // Until the packet filter OID is answered the filter is written where its set
                                   // leaves it.
                                   auto* ctx = static_cast<AdapterContext*>(adapter.context());
                                   ctx->ndis_packet_filter = ctx->applied_packet_filter = filter;
                               });
}

TEST(TapPeer, PingAndIperfBothWaysLoseAndChangeNothing) {
    if (const std::string why = tap_peer::unavailable_reason(); !why.empty()) {
        GTEST_SKIP() << "the TAP peer needs root and network namespaces: " << why;
    }
    if (!have("ping") || !have("iperf3")) GTEST_SKIP() << "ping and iperf3 are needed (.ci/run installs them)";
    const std::string prefix = "sarvnd-test-" + std::to_string(getpid());
    const std::string capture_path = "/tmp/" + prefix + ".pcap";
    unsigned long long frames_captured = 0;
    {
        tap_peer::DriverRig rig = make_rig();
        std::string error;
        ASSERT_TRUE(rig.start(error)) << error;
        tap_peer::Network net(prefix);
        ASSERT_TRUE(net.setup(rig.station_address(), error)) << error;
        tap_peer::Capture capture(capture_path);
        tap_peer::DriverPeer peer(rig.machine(), rig.adapter(), rig.nic(), net,
                                  capture.open() ? &capture : nullptr);
        const auto through = [&](const std::string& ns, const std::string& command) {
            return tap_peer::run_while(net, ns, command,
                                       [&](const std::function<bool()>& done) { peer.pump_until(done); });
        };

        const auto to_wire = through(net.host_ns(), "ping -c 4 -i 0.2 -W 2 10.199.0.1");
        EXPECT_EQ(to_wire.exit_code, 0) << to_wire.output;
        EXPECT_NE(to_wire.output.find(" 0% packet loss"), std::string::npos) << to_wire.output;
        const auto to_host = through(net.wire_ns(), "ping -c 4 -i 0.2 -W 2 10.199.0.2");
        EXPECT_EQ(to_host.exit_code, 0) << to_host.output;
        EXPECT_NE(to_host.output.find(" 0% packet loss"), std::string::npos) << to_host.output;

        // A short run each way, bounded by bytes so that the capture the analyser reads stays small on a fast machine:
        // 4 MB, one connection.
        for (const char* direction : {"", " -R"}) {
            SCOPED_TRACE(*direction ? "receive path" : "send path");
            ASSERT_TRUE(net.start_iperf_server());
            const auto r = through(net.host_ns(), std::string("timeout 20 iperf3 -c 10.199.0.1 -p 5201 -n 4M") + direction);
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_GT(tap_peer::iperf_receiver_bits(r.output), 0.0) << r.output;
        }

        // Every frame the host stack sent reached the wire unchanged and in order, every frame from the wire was
        // indicated unchanged and in order, and nothing is left on its way.
        const tap_peer::PeerCounts& c = peer.counts();
        EXPECT_EQ(peer.in_flight(), 0u);
        EXPECT_GT(c.sent_by_stack, 100u);
        EXPECT_GT(c.from_wire, 100u);
        EXPECT_EQ(c.put_on_wire, c.sent_by_stack);
        EXPECT_EQ(c.indicated, c.from_wire);
        EXPECT_EQ(c.send_mismatches, 0u);
        EXPECT_EQ(c.receive_mismatches, 0u);
        EXPECT_EQ(c.receive_drops, 0u);
        EXPECT_EQ(c.send_failures, 0u);
        if (capture.open()) {
            EXPECT_EQ(capture.frames(), c.put_on_wire + c.from_wire);
        }
        frames_captured = capture.frames();
        rig.stop();
    }
    EXPECT_EQ(run("ip netns list").find(prefix), std::string::npos) << "the namespaces are gone";

    if (!tap_peer::Capture::available()) {
        std::printf("[   NOTE   ] built without the packet-capture library: no capture to decode\n");
        std::remove(capture_path.c_str());
        return;
    }
    if (!have("tshark")) {
        std::remove(capture_path.c_str());
        GTEST_SKIP() << "tshark is needed to decode the capture (.ci/run installs it)";
    }
    // The analyser reads the file: ARP, the echo requests and replies of both pings, TCP of iperf3.
    const std::string types = run("tshark -r " + capture_path + " -T fields -e icmp.type 2>/dev/null | sort | uniq -c");
    EXPECT_NE(types.find(" 8\n"), std::string::npos) << types;
    EXPECT_NE(types.find(" 0\n"), std::string::npos) << types;
    const std::string summary = run("tshark -r " + capture_path + " -q -z io,phs 2>/dev/null");
    EXPECT_NE(summary.find("arp"), std::string::npos) << summary;
    EXPECT_NE(summary.find("tcp"), std::string::npos) << summary;
    // Every frame of the file is read (the byte-for-byte checks above already show the driver changed none).
    const std::string read = run("tshark -r " + capture_path + " -T fields -e frame.number 2>/dev/null | wc -l");
    EXPECT_EQ(std::strtoull(read.c_str(), nullptr, 10), frames_captured);
    // No frame is malformed and no TCP checksum is bad. One checksum is left out, exactly: 0xFFFF where 0x0000 is
    // due (both are zero in one's complement; a sending stack wrote it once in a loaded run). iperf3's payload is
    // decoded as plain data: its random bytes otherwise fall to guessing dissectors that call them malformed.
    const std::string bad = run("tshark -r " + capture_path + " -d tcp.port==5201,data -o tcp.check_checksum:TRUE "
                                "-Y '(tcp.checksum.status "
                                "== 0 && !(tcp.checksum == 0xffff && tcp.checksum_calculated == 0x0000)) || "
                                "_ws.malformed' -V 2>/dev/null | head -c 20000");
    if (!bad.empty()) {
        ADD_FAILURE() << "flagged frames (capture kept in " << capture_path << "):\n" << bad;
        return;
    }
    std::remove(capture_path.c_str());
}

// The peer's byte-for-byte check itself: a controller that changes one byte of every frame it sends (byte 40, in
// the ICMP header of an echo request) is caught at the wire.
TEST(TapPeer, AFrameChangedOnItsWayToTheWireIsCounted) {
    if (const std::string why = tap_peer::unavailable_reason(); !why.empty()) {
        GTEST_SKIP() << "the TAP peer needs root and network namespaces: " << why;
    }
    if (!have("ping")) GTEST_SKIP() << "ping is needed (.ci/run installs it)";
    tap_peer::DriverRig rig = make_rig();
    std::string error;
    ASSERT_TRUE(rig.start(error)) << error;
    tap_peer::Network net("sarvnd-test-" + std::to_string(getpid()));
    ASSERT_TRUE(net.setup(rig.station_address(), error)) << error;
    tap_peer::DriverPeer peer(rig.machine(), rig.adapter(), rig.nic(), net, nullptr);
    const auto ping = [&] {
        return tap_peer::run_while(net, net.host_ns(), "ping -c 2 -i 0.2 -W 1 10.199.0.1",
                                   [&](const std::function<bool()>& done) { peer.pump_until(done); });
    };
    EXPECT_EQ(ping().exit_code, 0);
    EXPECT_EQ(peer.counts().send_mismatches, 0u);
    const std::uint64_t on_wire = peer.counts().put_on_wire;
    rig.nic().chip().datapath().corrupt_byte = 40;
    EXPECT_NE(ping().exit_code, 0) << "the changed requests go unanswered";
    EXPECT_EQ(peer.counts().put_on_wire - on_wire, 2u);
    EXPECT_EQ(peer.counts().send_mismatches, 2u);
    rig.stop();
}

}  // namespace tap_peer_test
