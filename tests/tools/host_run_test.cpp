// The host program as a user meets it: input errors refused before anything runs, faults told as fired or not,
// indications and event-log entries decoded, capture files per run, the stress summary and the scripts' help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/wpa_keys.h"

extern char** environ;

namespace host_run_test {

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` with `args`, its standard output and error each into a file, and waits for it.
Outcome run_program(const std::string& program, const std::vector<std::string>& args) {
    static int serial = 0;
    const std::string stem = ::testing::TempDir() + "host_run_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++serial);
    const std::string out_path = stem + ".out";
    const std::string err_path = stem + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return outcome;
}

Outcome run_host(const std::vector<std::string>& args) { return run_program(NDIS_HOST_RUN, args); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every input error: refused on stderr with exit code 2 before anything runs (nothing on stdout), its message
// naming what was wrong.
struct Refusal {
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    for (const auto& a : refusal.args) *out << a << ' ';
}

class HostRunRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HostRunRefusal, IsRefusedBeforeAnythingRuns) {
    const Refusal& refusal = GetParam();
    const Outcome outcome = run_host(refusal.args);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(contains(outcome.err, refusal.message)) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    InputErrors, HostRunRefusal,
    ::testing::Values(
        // A board key applies to its driver's scenarios: none of the chosen ones reads it.
        Refusal{{"eth_link", "--board", "speed=full"}, "--board speed: no chosen scenario's board has that key"},
        Refusal{{"wlan_load", "--board", "device=0x4700"}, "--board device: no chosen scenario's board has that key"},
        Refusal{{"--board", "colour=red"}, "--board colour: no chosen scenario's board has that key"},
        // Malformed and out-of-range board values.
        Refusal{{"eth_load", "--board", "device=zz"}, "--board device='zz': expected a number from 0 to 0xffff"},
        Refusal{{"eth_load", "--board", "device=-1"}, "--board device='-1': expected a number"},
        Refusal{{"eth_load", "--board", "device="}, "--board device='': expected a number"},
        Refusal{{"eth_load", "--board", "device=99999999999999999999999"},
                "--board device='99999999999999999999999': expected a number from 0 to 0xffff"},
        Refusal{{"eth_load", "--board", "device=0x10000"}, "--board device='0x10000': expected a number"},
        Refusal{{"eth_load", "--board", "revision=0x1000"}, "--board revision='0x1000': expected a number from 0 to "
                                                            "0xfff"},
        Refusal{{"eth_load", "--board", "subsystem=65536"}, "--board subsystem='65536': expected a number"},
        Refusal{{"eth_load", "--board", "device=0x1234"}, "not a device identifier and revision of the controller"},
        // The largest device identifier in range is a number; it only misses the controller table.
        Refusal{{"eth_load", "--board", "device=0xffff"}, "--board device=0xffff revision=0x1: not a device"},
        Refusal{{"wlan_load", "--board", "speed=slow"}, "--board speed='slow' is not high or full"},
        // Device faults: each device takes only the kinds of its own plan, with arguments in range.
        Refusal{{"eth_load", "--fault", "device:fail:1"}, "--fault device:fail:1 is not one of the Ethernet "
                                                          "controller's faults"},
        Refusal{{"wlan_load", "--fault", "device:dma:1"}, "--fault device:dma:1 is not one of the wireless"},
        Refusal{{"eth_load", "--fault", "device:dma:2"}, "--fault device:dma:2 is not one of the Ethernet"},
        Refusal{{"eth_load", "--fault", "device:irq:32"}, "--fault device:irq:32 is not one of the Ethernet"},
        Refusal{{"eth_load", "--fault", "device:ones:0x10000"}, "--fault device:ones:0x10000 is not one of the"},
        Refusal{{"eth_load", "--fault", "device:ones:0x6800:0"}, "--fault device:ones:0x6800:0 is not one of the"},
        Refusal{{"eth_load", "wlan_load", "--fault", "device:bogus:1"},
                "is not one of the Ethernet controller's faults: dma:WAY[:NTH]"},
        Refusal{{"wlan_load", "--fault", "device:bogus:1"}, "--fault device:bogus:1 is not one of the wireless"},
        Refusal{{"wlan_load", "--fault", "device:fail:0x100"}, "--fault device:fail:0x100 is not one of the"},
        Refusal{{"wlan_load", "--fault", "device:fail:1:0"}, "--fault device:fail:1:0 is not one of the"},
        Refusal{{"wlan_load", "--fault", "device:remove-on-block:3:2"}, "is not one of the wireless adapter's faults"},
        // Stand-in faults: a count of 1 or more, a call the chosen scenarios make.
        Refusal{{"eth_load", "--fault", "alloc:0"}, "--fault alloc: '0' is not a count"},
        Refusal{{"eth_load", "--fault", "alloc:x"}, "--fault alloc: 'x' is not a count"},
        Refusal{{"eth_load", "--fault", "call:"}, "malformed fault 'call:'"},
        Refusal{{"eth_load", "--fault", "call:NoSuchCall"}, "make no call named 'NoSuchCall'"},
        Refusal{{"eth_load", "--fault", "nothing:1"}, "malformed fault 'nothing:1'"},
        // A capture no chosen scenario writes.
        Refusal{{"eth_load", "--capture", "usb=/tmp/u.pcap"}, "no chosen scenario writes a usb capture (wlan_data does)"},
        // Capture files: the folder must be there to write in.
        Refusal{{"wlan_data", "--capture", "usb=/nonexistent/dir/u.pcap"},
                "--capture usb=/nonexistent/dir/u.pcap: the folder '/nonexistent/dir' does not exist"},
        Refusal{{"wlan_data", "--capture", "air=/"}, "--capture air=/: that is a folder, not a file"},
        // Trace options: known names only, and only where a driver traces.
        Refusal{{"wlan_load", "--trace-component", "nope"}, "unknown trace component 'nope'"},
        Refusal{{"wlan_load", "--trace-level", "loud"}, "unknown trace level 'loud'"},
        Refusal{{"wlan_load", "--trace-flags", "noisy"}, "unknown trace area 'noisy'"},
        Refusal{{"eth_load", "--trace-level", "info"}, "have no trace provider"},
        // Counts, seconds and keyword values.
        Refusal{{"--stress", "abc"}, "--stress: 'abc' is not a count"},
        Refusal{{"--stress", "0"}, "--stress: '0' is not a count"},
        Refusal{{"--stress-seconds", "x"}, "--stress-seconds: 'x' is not a number of seconds"},
        Refusal{{"wlan_load", "--set", "NumOfRxBuffer=abc"}, "'abc' is not a number"},
        Refusal{{"wlan_load", "--set", "NumOfRxBuffer=4294967296"}, "'4294967296' is out of range"},
        Refusal{{"wlan_load", "--set", "NoSuchKeyword=1"}, "unknown keyword 'NoSuchKeyword'"},
        Refusal{{"--stress", "99999999999999999999999"}, "--stress: '99999999999999999999999' is out of range"},
        Refusal{{"wlan_load", "--set", "NumOfRxBuffer=99999999999999999999999"},
                "'99999999999999999999999' is out of range"},
        // A key given twice: which value counts would be a guess.
        Refusal{{"eth_load", "--board", "device=0x4701,device=0x4700"}, "--board device is given twice ('0x4701' and "
                                                                        "'0x4700')"},
        Refusal{{"eth_load", "--board", "device=0x4701", "--board", "device=0x4700"}, "--board device is given twice"},
        Refusal{{"wlan_data", "--capture", "air=/tmp/a.pcap,air=/tmp/b.pcap"}, "--capture air is given twice"},
        Refusal{{"wlan_load", "--set", "NumOfRxBuffer=64", "--set", "numofrxbuffer=128"},
                "--set NumOfRxBuffer is given twice"},
        Refusal{{"eth_load", "--stress", "1", "--stress", "2"}, "--stress is given twice"},
        Refusal{{"eth_load", "--json", "/tmp/a.jsonl", "--json", "/tmp/b.jsonl"}, "--json is given twice"},
        // Options that would do nothing, or not what they seem to.
        Refusal{{"eth_load", "--stress-seconds", "5"}, "--stress-seconds bounds the stress runs: it needs --stress N"},
        Refusal{{"--all", "eth_load"}, "--all runs every scenario: name scenarios without it"},
        Refusal{{"eth_load", "--json", "-"}, "--json -: the readable transcript goes to standard output"},
        // One capture file for the stress runs too: each would write over the one before.
        Refusal{{"wlan_data", "--capture", "usb=/tmp/usb.pcap", "--stress", "1"},
                "--capture usb=/tmp/usb.pcap: each stress run would write over the file"},
        // Device faults that could never fire, and a descriptor type in words.
        Refusal{{"wlan_load", "--fault", "device:fail:0x03"},
                "--fault device:fail:0x03: the wireless adapter has no such endpoint (its endpoints: 0x81, 0x01, 0x82, "
                "0x02)"},
        Refusal{{"wlan_load", "--fault", "device:refuse:0x80:2"}, "the wireless adapter has no such endpoint"},
        Refusal{{"wlan_load", "--fault", "device:descriptor:configuration"},
                "(TYPE is the descriptor type's number: 1 device, 2 configuration, 3 string)"},
        Refusal{{"--no-such-option"}, "unknown option '--no-such-option'"},
        Refusal{{"no_such_scenario"}, "no scenario named 'no_such_scenario'"}));

TEST(HostRunInput, AnUnknownKeywordIsOneShortLinePointingAtTheKeywordList) {
    const Outcome refused = run_host({"wlan_load", "--set", "NoSuchKeyword=1"});
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
    EXPECT_LT(refused.err.size(), 200u);
    EXPECT_TRUE(contains(refused.err, "--list-keywords")) << refused.err;
    // The list names the keywords one a line, with whether they take a number.
    const Outcome listed = run_host({"wlan_load", "--list-keywords"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_TRUE(contains("\n" + listed.out, "\nNumOfRxBuffer  (number)\n")) << listed.out;
}

TEST(HostRunInput, EachBoardKeyReachesOnlyTheScenariosOfItsDriver) {
    // The largest revision in range reaches the board.
    const Outcome outcome = run_host({"eth_load", "wlan_load", "--board", "device=0x4700,revision=0xfff,speed=full"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "2 of 2 scenario(s) passed")) << outcome.out;
}

TEST(HostRunInput, TraceOptionsNameTheirComponentsAndFilterByThem) {
    const Outcome listed = run_host({"--list-trace"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_TRUE(contains(listed.out, "levels none error warning info verbose")) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("components .*\\bpavo_usb\\b"))) << listed.out;
    const Outcome filtered = run_host({"wlan_load", "--trace-component", "pavo_usb"});
    EXPECT_EQ(filtered.exit_code, 0);
    std::size_t usb = 0;
    for (const auto& line : lines_of(filtered.out)) {
        if (!contains(line, " trace [PAVO ")) continue;
        if (contains(line, " pavo_usb ")) {
            ++usb;
        } else {
            EXPECT_TRUE(contains(line, "[PAVO E")) << "a line of another component, not an error: " << line;
        }
    }
    EXPECT_GT(usb, 0u);
}

// Each board key a scenario takes shows in its transcript, also where the scenario's own lines name none of it.
TEST(HostRunInput, TheBoardAScenarioTookShowsInItsTranscript) {
    const Outcome outcome = run_host({"eth_oids", "wlan_load", "--board", "subsystem=0x9001,revision=0x2,speed=full"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "(sarvnd): runs an Ethernet adapter and issues its OIDs with short, exact and "
                                      "long buffers\n# board from the command line: revision=0x2,subsystem=0x9001\n"))
        << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "\n# board from the command line: speed=full\n")) << outcome.out;
    // Without --board the transcript says nothing of it.
    EXPECT_FALSE(contains(run_host({"eth_oids"}).out, "board from the command line"));
}

// A planned fault says at the scenario's end whether it fired; one that did not says how far the scenario got.
TEST(HostRunFaults, EachPlannedFaultIsToldAsFiredOrNot) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::vector<const char*> said;
    };
    const Case cases[] = {
        {{"eth_load", "--fault", "alloc:1"}, 0, {"# fault alloc:1 fired"}},
        {{"eth_load", "--fault", "alloc:100000"}, 0, {"# fault alloc:100000 did not fire: the scenario made "}},
        {{"eth_load", "--fault", "call:NdisMRegisterInterruptEx"},
         1,
         {"# fault call:NdisMRegisterInterruptEx fired",
          "!!! check failed: initialise: expected NDIS_STATUS_SUCCESS (0x00000000)"}},
        {{"eth_load", "--fault", "call:NdisMRegisterInterruptEx:2"},
         0,
         {"# fault call:NdisMRegisterInterruptEx:2 did not fire: the scenario called NdisMRegisterInterruptEx 1 "
          "time(s)"}},
        // The wireless adapter's own faults, told the same way.
        {{"wlan_firmware", "--fault", "device:reject-block:3:1"}, 0, {"# fault device:reject-block:3:1 fired"}},
        {{"wlan_load", "--fault", "device:reject-block:9999:1"}, 0, {"# fault device:reject-block:9999:1 did not fire"}},
        // The Ethernet controller's, told the same way; with both drivers chosen each device takes its own.
        {{"eth_link", "--fault", "device:irq:0:1"}, 0, {"# fault device:irq:0:1 fired"}},
        {{"eth_load", "--fault", "device:ones:0x6804"}, 0, {"# fault device:ones:0x6804 fired"}},
        {{"eth_load", "--fault", "device:dma:1:1000"}, 0, {"# fault device:dma:1:1000 did not fire"}},
        {{"eth_load", "wlan_load", "--fault", "device:dma:1:1", "--fault", "device:reject-block:9999:1"},
         0,
         {"# fault device:dma:1:1 fired", "# fault device:reject-block:9999:1 did not fire"}},
        // The USB stack refuses the 15th start-up command's write: initialise fails at once.
        {{"wlan_load", "--fault", "device:refuse:0x01:15"},
         1,
         {"# fault device:refuse:0x01:15 fired", "initialize -> NDIS_STATUS_FAILURE (0xc0000001)"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_host(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.args.back() << "\n" << outcome.out;
        for (const char* text : c.said) EXPECT_TRUE(contains(outcome.out, text)) << text << "\n" << outcome.out;
    }
}

// A fault run points at driver faults only: a refused PnP start gives AddDevice's context back (no leak is
// blamed on the driver), and a device fault that stops the traffic ends the scenario's wait at its deadline.
TEST(HostRunFaults, AFaultRunEndsCleanlyAndBlamesNoLeakOnTheDriver) {
    const Outcome refused_start = run_host({"eth_link", "--fault", "alloc:14"});
    EXPECT_EQ(refused_start.exit_code, 1);
    EXPECT_TRUE(contains(refused_start.out, "# fault alloc:14 fired")) << refused_start.out;
    EXPECT_FALSE(contains(refused_start.out, "leak")) << refused_start.out;

    const Outcome stopped = run_host({"wlan_data", "--fault", "device:fail:0x02:1"});
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_FALSE(contains(stopped.out, "live loop")) << stopped.out;
    EXPECT_TRUE(contains(stopped.out, "# fault device:fail:0x02:1 fired")) << stopped.out;

    // The controller's first fetch from host memory (a receive descriptor) fails: its receive DMA stops and no
    // frame comes up (the scenario says so), but every request completes and nothing leaks.
    const Outcome no_receive = run_host({"eth_link", "--fault", "device:dma:0:1"});
    EXPECT_EQ(no_receive.exit_code, 1);
    EXPECT_TRUE(contains(no_receive.out, "# fault device:dma:0:1 fired")) << no_receive.out;
    EXPECT_TRUE(contains(no_receive.out, "!!! check failed: frames indicated: expected 16, happened 0"))
        << no_receive.out;
    for (const char* text : {"violation", "leak", "still pending", "never completed"})
        EXPECT_FALSE(contains(no_receive.out, text)) << text << "\n" << no_receive.out;
}

// The Ethernet scenarios' indications and event-log entries in words: the adapter's name in the message, the link
// state and the wake reason with its saved packet decoded in the host's own lines.
TEST(HostRunTranscript, EthernetIndicationsAndEventsAreDecoded) {
    const Outcome link = run_host({"eth_link"});
    EXPECT_EQ(link.exit_code, 0) << link.out;
    EXPECT_FALSE(contains(link.out, "%2")) << link.out;
    EXPECT_TRUE(contains(link.out, "adapter0: error log 0x4005000b (adapter0: Network controller configured for 1Gb "
                                   "full-duplex link.)"))
        << link.out;
    EXPECT_TRUE(contains(link.out, "adapter0: status NDIS_STATUS_LINK_STATE (0x40010017) port 0: connected, full "
                                   "duplex, 1000 Mb/s transmit / 1000 Mb/s receive, pause send and receive, "
                                   "auto-negotiated\n"))
        << link.out;
    EXPECT_TRUE(contains(link.out, "port 0: disconnected, unknown duplex, unknown speed transmit / unknown speed "
                                   "receive"))
        << link.out;
    EXPECT_TRUE(contains(link.out, "the reset-recovery timer logs the link once more")) << link.out;
    // The protocol's requests from inside the link-up indication: both answered, and link work went on.
    EXPECT_TRUE(contains(link.out, "# from inside the link-up indication: MAC statistics (0xff6b680d) "
                                   "NDIS_STATUS_SUCCESS (0x00000000), 1472 bytes; OID_GEN_LINK_SPEED "
                                   "NDIS_STATUS_SUCCESS (0x00000000), 10000000 x 100 b/s\n"))
        << link.out;

    const Outcome wake = run_host({"eth_wake"});
    EXPECT_EQ(wake.exit_code, 0) << wake.out;
    // The frame the wire sent: the station address, 02:1f:3c:00:00:01, type 0x88b5, then bytes counting from 14.
    EXPECT_TRUE(contains(wake.out, "status NDIS_STATUS_PM_WAKE_REASON (0x40030055) port 0: wake reason packet (1), "
                                   "pattern id 1, packet of 96 bytes, 96 saved: 02 1f 3c 00 47 00 02 1f 3c 00 00 01 "
                                   "88 b5 0e 0f 10 11"))
        << wake.out;
    std::size_t link_states = 0;
    for (const auto& line : lines_of(wake.out)) {
        if (!contains(line, "status NDIS_STATUS_LINK_STATE")) continue;
        ++link_states;
        EXPECT_TRUE(std::regex_search(line, std::regex("port 0: (connected|disconnected|unknown), ")))
            << "a link state not decoded: " << line;
    }
    // Up after the restart, then down and up around each of the two sleeps.
    EXPECT_EQ(link_states, 5u);
}

// The wireless sleep with the wake already queued, on both roads back: NDIS hands the D0 down from inside the D3
// completion, both succeed, and the station's traffic passes after.
TEST(HostRunTranscript, AWakeHandedDownFromTheSleepsCompletionShows) {
    const Outcome sleep = run_host({"wlan_sleep"});
    EXPECT_EQ(sleep.exit_code, 0) << sleep.out;
    for (const std::string road : {"wake-on-WLAN", "firmware shut down"}) {
        EXPECT_TRUE(contains(sleep.out, "# D3, then D0 handed down from inside the D3 completion (" + road +
                                            "): D3 NDIS_STATUS_SUCCESS (0x00000000), D0 handed down in it, "
                                            "NDIS_STATUS_SUCCESS (0x00000000)\n"))
            << road << "\n" << sleep.out;
        EXPECT_TRUE(contains(sleep.out, "# a frame sent after the wake (" + road +
                                            "): NDIS_STATUS_SUCCESS (0x00000000), on the air byte for byte\n"))
            << road << "\n" << sleep.out;
    }
    for (const char* text : {"violation", "still pending", "!!! check failed"})
        EXPECT_FALSE(contains(sleep.out, text)) << text;
}

// The OID lines carry the buffer's length, so the four queries of one OID read as four different lines.
TEST(HostRunTranscript, OidLinesNameTheirBufferLength) {
    const Outcome oids = run_host({"eth_oids"});
    EXPECT_EQ(oids.exit_code, 0) << oids.out;
    EXPECT_TRUE(contains(oids.out, "OID query OID_GEN_LINK_SPEED (0x00010107) with 3 byte(s) -> "
                                   "NDIS_STATUS_BUFFER_TOO_SHORT"))
        << oids.out;
    EXPECT_TRUE(contains(oids.out, "OID query OID_GEN_LINK_SPEED (0x00010107) with 4 byte(s) -> NDIS_STATUS_SUCCESS"))
        << oids.out;
    const auto lines = lines_of(oids.out);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!contains(lines[i], " OID query ")) continue;
        EXPECT_NE(lines[i], lines[i - 1]) << "the same OID line twice in a row";
    }
}

// No OID or status indication goes by its bare code: the native 802.11 ones by their names, the drivers' own
// OIDs by their names in the driver or by what they do.
TEST(HostRunTranscript, OidAndStatusLinesNameTheirCodes) {
    const Outcome run = run_host({"wlan_connect", "wlan_oids", "wlan_wfd", "eth_oids"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const char* named[] = {
        "OID set OID_DOT11_CIPHER_KEY_MAPPING_KEY (0x0e01018c) with ",
        "OID set OID_DOT11_SCAN_REQUEST (0x0d01030b) with ",
        "OID set OID_DOT11_WFD_START_GO_REQUEST (0x0e060102) with ",
        "status NDIS_STATUS_DOT11_SCAN_CONFIRM (0x40030000) port 0: ",
        "status NDIS_STATUS_DOT11_CONNECTION_START (0x40030004) port 0: ",
        "status NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL (0x40030022) port ",
        "OID query PAVO_OID_GET_FW_VER (0xffff0007) with ",
        "OID query private PHY read (0xff6b6800) with 0 byte(s) -> NDIS_STATUS_FAILURE (0xc0000001)",
        "OID query private WMI statistics (0xffcaa101) with ",
    };
    for (const char* text : named) EXPECT_TRUE(contains(run.out, text)) << text;
    for (const auto& line : lines_of(run.out))
        EXPECT_FALSE(std::regex_search(line, std::regex("OID (query|set|method) 0x|status 0x[0-9a-f]{8} port")))
            << line;
}

// The wireless driver's trace lines as it means them: a status by its name alone, no misspelt words, and a line
// the driver cut at its 191 characters marked as cut.
TEST(HostRunTranscript, TraceLinesShowStatusNamesAndMarkACut) {
    const Outcome run = run_host({"wlan_oids"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_FALSE(contains(run.out, "0xNDIS_")) << run.out;
    EXPECT_FALSE(contains(run.out, "Reqeust")) << run.out;
    EXPECT_TRUE(contains(run.out, "] Request to cancel timer @")) << run.out;
    EXPECT_TRUE(contains(run.out, "Returning NDIS_STATUS= NDIS_STATUS_")) << run.out;
    EXPECT_TRUE(contains(run.out, "[PAVO W   359 pavo_oid          ] Validation of info buffer size for Query OID "
                                  "OID_GEN_HARDWARE_STATUS [0x00010102] [InfoBufSize= 0] FAILED.  Returning "
                                  "NDIS_STATUS= NDIS_STATUS_BUFFER_OVERFLO [cut]\n"))
        << run.out;
    std::size_t cut = 0;
    for (const auto& line : lines_of(run.out)) {
        const auto at = line.find("trace [PAVO ");
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at + 6);
        if (text.size() >= 6 && text.compare(text.size() - 6, 6, " [cut]") == 0) {
            ++cut;
            EXPECT_EQ(text.size(), 191u + 6u) << line;
        } else if (contains(text, "Request to cancel timer")) {
            EXPECT_TRUE(text.back() == 'd') << "a whole line marked: " << line;
        }
    }
    EXPECT_GT(cut, 10u);
}

// Timers of one driver share its allocation tag: the state view tells them apart by their routines.
TEST(HostRunTranscript, TheStateViewNamesEachTimersRoutine) {
    const Outcome run = run_host({"eth_link", "--state"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "|     timer 'SRVX' (watchdog_timer) armed, due at ")) << run.out;
    EXPECT_FALSE(std::regex_search(run.out, std::regex("timer 'SRVX' armed"))) << run.out;
}

TEST(HostRunTranscript, FirmwareCommandsAndTraceLinesReadApart) {
    const Outcome load = run_host({"wlan_load"});
    EXPECT_EQ(load.exit_code, 0) << load.out;
    EXPECT_TRUE(contains(load.out, "# host commands of the open (name (code)/action): init (0x00a9)/0, get_hw_spec "
                                   "(0x0003)/0, recfg_tx_buf (0x00d9)/1"))
        << load.out;
    // Trace lines sit further in than the host's own lines: "   0.000 ms        trace [PAVO".
    EXPECT_TRUE(std::regex_search(load.out, std::regex("\n +[0-9.]+ ms {8}trace \\[PAVO "))) << load.out;
    EXPECT_FALSE(contains(load.out, "\033[")) << "no terminal codes in a file";
}

// Capture files: a folder of the run's own unless --capture names them; both stamped with the virtual clock.
std::vector<std::uint64_t> pcap_times_us(const std::string& path) {
    const std::string bytes = read_file(path);
    std::vector<std::uint64_t> times;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    for (std::size_t at = 24; at + 16 <= bytes.size(); at += 16 + u32(at + 8))
        times.push_back(std::uint64_t{u32(at)} * 1'000'000 + u32(at + 4));
    return times;
}

TEST(HostRunCaptures, EachRunWritesItsOwnFilesStampedWithTheVirtualClock) {
    std::vector<std::string> usb_paths;
    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = run_host({"wlan_data"});
        ASSERT_EQ(outcome.exit_code, 0) << outcome.out;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(outcome.out, match, std::regex("# capture files: (\\S+) \\(.* (\\S+) \\(")))
            << outcome.out;
        usb_paths.push_back(match[1].str());
        EXPECT_TRUE(std::filesystem::exists(match[1].str()));
        EXPECT_TRUE(std::filesystem::exists(match[2].str()));
        EXPECT_EQ(std::filesystem::path(match[1].str()).parent_path(),
                  std::filesystem::path(match[2].str()).parent_path());
        std::filesystem::remove_all(std::filesystem::path(match[1].str()).parent_path());
    }
    EXPECT_NE(usb_paths[0], usb_paths[1]);

    const std::string folder = ::testing::TempDir() + "host_run_capture_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const Outcome outcome = run_host({"wlan_data", "--capture", "usb=" + folder + "/u.pcap,air=" + folder + "/a.pcap"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "# capture files: " + folder + "/u.pcap (")) << outcome.out;
    for (const char* name : {"/u.pcap", "/a.pcap"}) {
        const auto times = pcap_times_us(folder + name);
        ASSERT_FALSE(times.empty()) << name;
        EXPECT_GT(times.front(), 0u) << name << ": the first record at time 0";
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]) << name << " record " << i;
    }
    std::filesystem::remove_all(folder);
}

// scripts/run.sh finds a scenario by its file before the build: each scenario's file carries its name.
TEST(HostRunScripts, EachScenarioLivesInTheFileOfItsName) {
    const Outcome listed = run_host({"--list"});
    ASSERT_EQ(listed.exit_code, 0);
    std::vector<std::string> names, files;
    for (const auto& line : lines_of(listed.out)) names.push_back(line.substr(0, line.find(' ')));
    for (const auto& entry : std::filesystem::directory_iterator(std::string(PROJECT_SOURCE_DIR) + "/tools")) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("scenario_", 0) == 0 && entry.path().extension() == ".cpp")
            files.push_back(file.substr(9, file.size() - 13));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(names.size(), 15u);
    EXPECT_EQ(files, names);
}

// The latency view: each routine's time at DISPATCH or above in virtual time and in host processor time. Register
// accesses take no virtual time, so without the host column a routine's own code would show as nothing at all.
TEST(HostRunLatency, EachRoutineShowsVirtualAndHostProcessorTime) {
    const Outcome run = run_host({"eth_link", "--latency"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "\n     virtual      virtual         host         host           \n"
                                  "  longest us     total us   longest us     total us    count  scenario: routine\n"))
        << run.out;
    const std::string number = R"( +([0-9]+\.[0-9]{3}))";
    const std::regex row("^" + number + number + number + number + R"( +([0-9]+)  eth_link: (.+)$)");
    std::size_t rows = 0;
    double dpc_host_total = 0;
    for (const auto& line : lines_of(run.out)) {
        std::smatch match;
        if (!std::regex_match(line, match, row)) continue;
        ++rows;
        EXPECT_LE(std::stod(match[3].str()), std::stod(match[4].str())) << "longest above total: " << line;
        if (match[6].str() == "DPC message 0") {
            EXPECT_EQ(match[5].str(), "6");
            dpc_host_total = std::stod(match[4].str());
        }
    }
    EXPECT_GE(rows, 10u) << run.out;
    EXPECT_GT(dpc_host_total, 0.0) << "the DPC's own code took no host time: " << run.out;
    EXPECT_TRUE(contains(run.out, "  eth_link: NDIS timer 'SRVX' (watchdog_timer)\n")) << run.out;
    EXPECT_FALSE(contains(run_host({"eth_link"}).out, "longest us")) << "no table without --latency";
}

// A capture file named for several scenarios that write it: one file each, FILE-SCENARIO.EXT, none over another.
TEST(HostRunCaptures, SeveralScenariosWriteAFileEach) {
    const std::string folder = ::testing::TempDir() + "host_run_shared_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const Outcome outcome = run_host({"wlan_data", "eth_load", "wlan_roam", "--capture",
                                      "air=" + folder + "/air.pcap,usb=" + folder + "/usb.pcap"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "# capture files: " + folder + "/usb.pcap (")) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, folder + "/air-wlan_data.pcap (")) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "# capture files: " + folder + "/air-wlan_roam.pcap (")) << outcome.out;
    EXPECT_FALSE(std::filesystem::exists(folder + "/air.pcap"));
    EXPECT_FALSE(pcap_times_us(folder + "/air-wlan_data.pcap").empty());
    EXPECT_FALSE(pcap_times_us(folder + "/air-wlan_roam.pcap").empty());
    // wlan_data's air is not the roam's: the two files differ.
    EXPECT_NE(read_file(folder + "/air-wlan_data.pcap"), read_file(folder + "/air-wlan_roam.pcap"));
    std::filesystem::remove_all(folder);
}

TEST(HostRunStress, TheSummaryComesAfterTheStressRunsAndCountsThem) {
    const Outcome outcome = run_host({"eth_load", "--stress", "2"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out;
    const auto lines = lines_of(outcome.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "1 of 1 scenario(s) passed");
    EXPECT_EQ(lines.back(), "stress: 2 of 2 run(s) passed under 2 interleaving seed(s)");
}

// Help needs no build; the fuzz script's unknown target is an input error.
TEST(HostRunScripts, HelpNeedsNoBuildAndAnUnknownFuzzTargetIsRefused) {
    const std::string root = PROJECT_SOURCE_DIR;
    const Outcome help = run_program("/bin/bash", {root + "/scripts/run.sh", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "") << "nothing built";
    EXPECT_TRUE(contains(help.out, "--sanitize")) << help.out;
    EXPECT_EQ(run_host({"--help"}).out, help.out);

    // Scenario and option names are checked before anything is built: a cmake that only leaves a mark stands in.
    const std::string stub = ::testing::TempDir() + "host_run_stub_" + std::to_string(::getpid());
    std::filesystem::create_directories(stub);
    {
        std::ofstream cmake(stub + "/cmake");
        cmake << "#!/bin/sh\ntouch '" << stub << "/built'\nexit 1\n";
    }
    std::filesystem::permissions(stub + "/cmake", std::filesystem::perms::owner_all);
    const std::string path = "PATH=" + stub + ":" + std::getenv("PATH");
    struct Early {
        std::vector<std::string> args;
        const char* message;
    };
    const Early refused[] = {
        {{"nosuch"}, "run.sh: no scenario named 'nosuch' (the scenarios: eth_link eth_load "},
        {{"wlan_load", "--no-such-option"}, "run.sh: unknown option '--no-such-option'"},
        {{"--sanitize", "wlan_load", "../wlan_load"}, "run.sh: no scenario named '../wlan_load'"},
    };
    for (const Early& early : refused) {
        std::vector<std::string> args = {path, "/bin/bash", root + "/scripts/run.sh"};
        args.insert(args.end(), early.args.begin(), early.args.end());
        const Outcome outcome = run_program("/usr/bin/env", args);
        EXPECT_EQ(outcome.exit_code, 2) << early.args.front();
        EXPECT_TRUE(contains(outcome.err, early.message)) << outcome.err;
        EXPECT_FALSE(std::filesystem::exists(stub + "/built")) << early.args.front() << ": built before refusing";
    }
    // Known names, and option values that are not names, go on to the build.
    const Outcome known = run_program("/usr/bin/env", {path, "/bin/bash", root + "/scripts/run.sh", "wlan_load",
                                                       "--set", "NumOfRxBuffer=64", "--fault", "alloc:1", "--latency"});
    EXPECT_EQ(known.exit_code, 2);
    EXPECT_TRUE(std::filesystem::exists(stub + "/built")) << known.err;
    std::filesystem::remove_all(stub);

    const Outcome fuzz_help = run_program("/bin/bash", {root + "/scripts/fuzz.sh", "--help"});
    EXPECT_EQ(fuzz_help.exit_code, 0);
    EXPECT_TRUE(contains(fuzz_help.out, "usage: scripts/fuzz.sh")) << fuzz_help.out;
    const Outcome unknown = run_program("/bin/bash", {root + "/scripts/fuzz.sh", "no_such_target"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_TRUE(contains(unknown.err, "no fuzz target named 'no_such_target'")) << unknown.err;
    EXPECT_FALSE(contains(unknown.out + unknown.err, "fuzzing found faults"));
}

// A counted fuzz run is the gate's and takes its seed; a timed one explores from a seed of its own. Mixing the two, or
// a sweep's seed that is not one, is an input error before anything runs.
TEST(HostRunScripts, ExplorationAndCountedRunsRefuseMixedOrBadOptions) {
    const std::string root = PROJECT_SOURCE_DIR;
    const struct {
        const char* script;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"fuzz.sh", {"--runs", "10", "--seconds", "5"}, "--runs and --seconds exclude each other"},
        {"fuzz.sh", {"--seed", "3"}, "--seed goes with --runs"},
        {"fuzz.sh", {"--seconds", "5", "--seed", "3"}, "--seed goes with --runs"},
        {"fuzz.sh", {"--runs", "many"}, "--runs 'many' is not a count of inputs"},
        {"fuzz.sh", {"--runs", "10", "--seed", "0"}, "--seed '0' is not a seed"},
        {"race_sweep.sh", {"--first-seed", "0"}, "--first-seed '0' is not a seed"},
        {"race_sweep.sh", {"--seeds", "x"}, "--seeds 'x' is not a count"},
        {"race_sweep.sh", {"--stress-seconds=5"}, "unknown argument '--stress-seconds=5'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{root + "/scripts/" + c.script};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome out = run_program("/bin/bash", args);
        EXPECT_EQ(out.exit_code, 2) << c.script << " " << c.message;
        EXPECT_TRUE(contains(out.err, c.message)) << out.err;
        EXPECT_EQ(out.out, "") << "nothing ran";
    }
    const Outcome help = run_program("/bin/bash", {root + "/scripts/race_sweep.sh", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(contains(help.out, "--first-seed S")) << help.out;
}

// ---- wlan_connect: the analyser decrypts the WPA2 air with the passphrase; no secret reaches any output ----

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
        pclose(pipe);
    }
    return out;
}

std::string analyser(const std::string& path, const std::string& passphrase, const std::string& rest,
                     const std::string& ssid = "TV-WPA2") {
    return command_output("tshark -r '" + path + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                          passphrase + ":" + ssid + "\"' " + rest);
}

// Source, destination and payload of each data frame of the scenario's EtherType, as the analyser reads them.
std::vector<std::string> data_frames(const std::string& path, const std::string& passphrase,
                                     const std::string& ssid = "TV-WPA2") {
    return lines_of(
        analyser(path, passphrase, "-Y 'llc.type == 0x88b5' -T fields -e wlan.sa -e wlan.da -e data.data", ssid));
}

class HostRunWlanConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = ::testing::TempDir() + "host_run_connect_" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        run = run_host({"wlan_connect", "--trace-level", "verbose", "--json", folder + "/run.json", "--capture",
                        "air=" + folder + "/air.pcap,ndis=" + folder + "/ndis.pcap"});
        json = read_file(folder + "/run.json");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder); }

    static inline std::string folder;
    static inline Outcome run;
    static inline std::string json;
    const std::string passphrase{wlan_fw::neighbourhood::kWpa2Passphrase};
};

TEST_F(HostRunWlanConnect, TheAnalyserDecryptsTheAirAndItsDataFramesAreWhatNdisSentAndReceived) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto sent_and_received = data_frames(folder + "/ndis.pcap", passphrase);
    // With the WPA2 network three sent and two received; with the ad hoc cell two each way, in the clear.
    ASSERT_EQ(sent_and_received.size(), 9u);
    EXPECT_EQ(data_frames(folder + "/air.pcap", passphrase), sent_and_received);
    // The WPA2 network's are protected: without the passphrase the analyser sees five protected data frames.
    EXPECT_EQ(lines_of(command_output("tshark -r '" + folder + "/air.pcap' -Y 'wlan.fc.type == 2 && " +
                                      "wlan.fc.protected == 1' -T fields -e frame.number"))
                  .size(),
              5u);
}

TEST_F(HostRunWlanConnect, ACaptureWhoseHandshakeTheAnalyserCannotUseFailsTheCheck) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto sent_and_received = data_frames(folder + "/ndis.pcap", passphrase);
    ASSERT_FALSE(sent_and_received.empty());
    EXPECT_FALSE(data_frames(folder + "/air.pcap", "some other passphrase") == sent_and_received);
    struct Cut {
        const char* name;
        const char* filter;
    };
    // Message 2 carries the station's nonce: without it no key can be derived, whatever else is there.
    const Cut cuts[] = {{"no handshake", "not eapol"}, {"message 2 missing", "not wlan_rsna_eapol.keydes.msgnr == 2"}};
    for (const Cut& cut : cuts) {
        const std::string cut_path = folder + "/cut.pcap";
        command_output("tshark -r '" + folder + "/air.pcap' -Y '" + cut.filter + "' -w '" + cut_path + "'");
        ASSERT_TRUE(std::filesystem::exists(cut_path)) << cut.name;
        EXPECT_FALSE(data_frames(cut_path, passphrase) == sent_and_received) << cut.name;
        std::filesystem::remove(cut_path);
    }
}

// The keys the analyser derived from the capture, and the PMK, appear in no form in the transcript (traces at
// their most verbose) or the JSON output; nor does the passphrase.
TEST_F(HostRunWlanConnect, NoKeyOrPassphraseInTheTranscriptOrJson) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::vector<std::string> keys;
    const std::string fields =
        analyser(folder + "/air.pcap", passphrase,
                 "-T fields -e wlan.analysis.kck -e wlan.analysis.kek -e wlan.analysis.tk -e wlan.rsn.ie.gtk_kde.gtk");
    std::istringstream words(fields);
    for (std::string word; words >> word;)
        if (word.size() >= 32) keys.push_back(word);
    const std::string ssid = "TV-WPA2";
    const auto pmk = wlan_fw::wpa::derive_pmk(passphrase, std::vector<std::uint8_t>(ssid.begin(), ssid.end()));
    ASSERT_TRUE(pmk);
    std::string pmk_hex;
    for (std::uint8_t b : *pmk) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        pmk_hex += two;
    }
    keys.push_back(pmk_hex);
    ASSERT_GE(keys.size(), 5u) << fields;  // KCK, KEK, TK, GTK and the PMK

    // The first six bytes of each key, as dumps print bytes: packed, spaced, dashed, either case.
    auto forms = [](const std::string& hex) {
        std::vector<std::string> out;
        for (const char separator : {'\0', ' ', '-', ':'}) {
            std::string text;
            for (std::size_t i = 0; i < 12; i += 2) {
                if (i != 0 && separator != '\0') text += separator;
                text += hex.substr(i, 2);
            }
            out.push_back(text);
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.push_back(text);
        }
        return out;
    };
    ASSERT_FALSE(json.empty());
    for (const std::string& output : {run.out, json}) {
        EXPECT_FALSE(contains(output, passphrase));
        for (const std::string& key : keys)
            for (const std::string& form : forms(key)) EXPECT_FALSE(contains(output, form)) << form;
    }
}

// ---- wlan_ap: the analyser decrypts the access point's air with its passphrase and SSID ----

// `count` bytes counting up from `first`, as the analyser prints a payload.
std::string counting(std::size_t count, unsigned first) {
    std::string hex;
    char two[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>((first + i) & 0xFF));
        hex += two;
    }
    return hex;
}

// The air's data frames of the scenario's EtherType decrypt with the passphrase and SSID to `expected`; on the air
// every data frame is protected (none but these), and a wrong passphrase or a wrong SSID opens none.
void expect_decrypted_air(const std::string& air, const std::string& passphrase, const std::string& ssid,
                          const std::vector<std::string>& expected) {
    EXPECT_EQ(data_frames(air, passphrase, ssid), expected);
    EXPECT_EQ(lines_of(command_output("tshark -r '" + air + "' -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' " +
                                      "-T fields -e frame.number"))
                  .size(),
              expected.size());
    EXPECT_TRUE(data_frames(air, "not-the-passphrase", ssid).empty());
    EXPECT_TRUE(data_frames(air, passphrase, "other-ssid").empty());
}

// How many EAPOL-Key frames of this 4-way handshake message number involve `station`.
std::size_t handshake_messages(const std::string& air, const std::string& station, int number) {
    return lines_of(command_output("tshark -r '" + air + "' -Y 'wlan.addr == " + station +
                                   " && wlan_rsna_eapol.keydes.msgnr == " + std::to_string(number) +
                                   "' -T fields -e frame.number"))
        .size();
}

// One run of a scenario whose air capture the analyser reads, shared by a suite's tests; skipped without tshark.
template <typename Suite>
class CapturedAirRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = ::testing::TempDir() + "host_run_" + Suite::kScenario + "_" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        run = run_host({Suite::kScenario, "--capture", "air=" + folder + "/air.pcap"});
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder); }
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    }

    static inline std::string folder;
    static inline Outcome run;
    const std::string air = folder + "/air.pcap";
};

class HostRunWlanAp : public CapturedAirRun<HostRunWlanAp> {
public:
    static constexpr const char* kScenario = "wlan_ap";
};

TEST_F(HostRunWlanAp, TheAnalyserDecryptsEveryDataFrameWithThePassphraseAndTheSsid) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // Station A to the access point, the access point to station B, A's A-MSDU (its two subframes, to B and to
    // everyone) and the bridge's two copies of it (to B, and to everyone under the group key).
    const std::vector<std::string> expected = {
        "02:57:41:00:00:0a\t02:a0:c6:00:00:01\t" + counting(64, 0x10),
        "02:a0:c6:00:00:01\t02:57:41:00:00:0b\t" + counting(100, 0x20),
        "02:57:41:00:00:0a,02:57:41:00:00:0a,02:57:41:00:00:0a\t02:57:41:00:00:0b,ff:ff:ff:ff:ff:ff\t" +
            counting(40, 0x40) + "," + counting(30, 0x70),
        "02:57:41:00:00:0a\t02:57:41:00:00:0b\t" + counting(40, 0x40),
        "02:57:41:00:00:0a\tff:ff:ff:ff:ff:ff\t" + counting(30, 0x70),
    };
    expect_decrypted_air(air, "tevap-passphrase", "tevap", expected);
}

TEST_F(HostRunWlanAp, AStationWithAWrongPassphraseNeverGetsMessage3AndIsSentAway) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto messages = [&](const std::string& station, int number) {
        return handshake_messages(air, station, number);
    };
    struct Case {
        const char* station;
        std::size_t message_1, message_2, message_3, message_4;
    };
    // The keyed stations: one exchange each. Station C: message 1 three times, its message 2 each time, then no more.
    const Case cases[] = {{"02:57:41:00:00:0a", 1, 1, 1, 1},
                          {"02:57:41:00:00:0b", 1, 1, 1, 1},
                          {"02:57:41:00:00:0c", 3, 3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.station);
        EXPECT_EQ(messages(c.station, 1), c.message_1);
        EXPECT_EQ(messages(c.station, 2), c.message_2);
        EXPECT_EQ(messages(c.station, 3), c.message_3);
        EXPECT_EQ(messages(c.station, 4), c.message_4);
    }
    EXPECT_TRUE(contains(run.out, "station 02:57:41:00:00:0c refused (its answers did not check out)")) << run.out;
    EXPECT_FALSE(contains(run.out, "tevap-passphrase"));
}

// ---- wlan_roam: the air of both access points, their handshakes and the traffic before and after the roam ----

class HostRunWlanRoam : public CapturedAirRun<HostRunWlanRoam> {
public:
    static constexpr const char* kScenario = "wlan_roam";
};

TEST_F(HostRunWlanRoam, TheAnalyserFollowsBothHandshakesAndReadsTheTrafficOnEitherSideOfTheRoam) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "# capture files: " + air + " (")) << run.out;
    const std::string first = "02:52:4d:00:00:01", second = "02:52:4d:00:00:02";
    for (int number = 1; number <= 4; ++number) EXPECT_EQ(handshake_messages(air, first, number), 1u) << number;
    // The second access point's first message 1 comes while the roam is still under way, before the host's
    // supplicant listens; its retry a second later starts the exchange.
    const std::size_t second_counts[] = {2, 1, 1, 1};
    for (int number = 1; number <= 4; ++number)
        EXPECT_EQ(handshake_messages(air, second, number), second_counts[number - 1]) << number;
    // The network's numbered frames, each through the access point the station was with at the time: the first
    // access point's fourteen until the station left it, the second one's ten after its handshake; the six it
    // got before the handshake never went on the air.
    auto numbers = [&](const std::string& passphrase) {
        std::vector<std::string> seen;
        for (const auto& line : data_frames(air, passphrase, "TV-Roam")) {
            const auto fields = line.rfind('\t');
            seen.push_back(line.substr(0, line.find('\t')) + " " + line.substr(fields + 1, 4));
        }
        return seen;
    };
    std::vector<std::string> expected;
    for (unsigned number : {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x07u, 0x08u, 0x09u, 0x0Au, 0x0Bu, 0x0Cu,
                            0x0Du, 0x14u, 0x15u, 0x16u, 0x17u, 0x18u, 0x19u, 0x1Au, 0x1Bu, 0x1Cu, 0x1Du}) {
        char text[32];
        std::snprintf(text, sizeof text, "02:57:49:52:45:44 %04x", number);
        expected.emplace_back(text);
    }
    EXPECT_EQ(numbers("one network on two channels"), expected);
    EXPECT_TRUE(numbers("not the passphrase").empty());
    EXPECT_EQ(lines_of(command_output("tshark -r '" + air + "' -Y 'wlan.fc.type == 2 && wlan.fc.protected == 0 && " +
                                      "!eapol' -T fields -e frame.number")),
              std::vector<std::string>{});
    // Message 4 goes in the clear to either access point: the station holds no pairwise key for the new one yet.
    const auto clear_message_4 = [&](const std::string& ap) {
        return lines_of(command_output("tshark -r '" + air + "' -Y 'wlan.da == " + ap +
                                       " && wlan.fc.protected == 0 && wlan_rsna_eapol.keydes.msgnr == 4' " +
                                       "-T fields -e frame.number"))
            .size();
    };
    EXPECT_EQ(clear_message_4(first), 1u);
    EXPECT_EQ(clear_message_4(second), 1u);
}

// Before the connect the host asks, as the operating system does for a WPA2 profile, that unencrypted frames be
// excluded but EAPOL while no pairwise key is in place; both handshakes still run under that rule (above).
TEST_F(HostRunWlanRoam, UnencryptedFramesAreExcludedBeforeTheConnectWithEapolExempted) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::size_t connect = run.out.find("OID set OID_DOT11_CONNECT_REQUEST (0x0e010181)");
    const std::size_t exemption = run.out.find(
        "OID set OID_DOT11_PRIVACY_EXEMPTION_LIST (0x0e010184) with 20 byte(s) -> NDIS_STATUS_SUCCESS");
    const std::size_t exclude =
        run.out.find("OID set OID_DOT11_EXCLUDE_UNENCRYPTED (0x0e010182) with 1 byte(s) -> NDIS_STATUS_SUCCESS");
    ASSERT_NE(connect, std::string::npos) << run.out;
    EXPECT_LT(exemption, connect);
    EXPECT_LT(exclude, connect);
}

// ---- wlan_wfd: the analyser decodes the find phases' probes and the action frames without a complaint, and
// decrypts the group's data with its passphrase and SSID ----

class HostRunWlanWfd : public CapturedAirRun<HostRunWlanWfd> {
public:
    static constexpr const char* kScenario = "wlan_wfd";
};

TEST_F(HostRunWlanWfd, TheAnalyserDecodesTheProbesAndActionFramesWithoutMalformedPacketsOrExpertErrors) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto fields = [&](const std::string& filter, const std::string& field) {
        return lines_of(command_output("tshark -r '" + air + "' -Y '" + filter + "' -T fields -e " + field));
    };
    // Three find phases, each a probe request for "DIRECT-" with the adapter's P2P element and both peers' answers.
    EXPECT_EQ(fields("wlan.fc.type_subtype == 4", "wlan.ssid"),
              (std::vector<std::string>{"4449524543542d", "4449524543542d", "4449524543542d"}));  // "DIRECT-"
    EXPECT_EQ(fields("wlan.fc.type_subtype == 4 && wifi_p2p.type == 2", "frame.number").size(), 3u);
    EXPECT_EQ(fields("wlan.fc.type_subtype == 5", "wifi_p2p.dev_info.dev_name"),
              (std::vector<std::string>{"Peer-One", "Peer-Two", "Peer-One", "Peer-Two", "Peer-One", "Peer-Two"}));
    // The GO negotiation with the first peer, the provision discovery with the second, in the order heard.
    EXPECT_EQ(fields("wlan.fc.type_subtype == 13", "wifi_p2p.public_action.subtype"),
              (std::vector<std::string>{"0", "1", "2", "7", "8"}));
    EXPECT_TRUE(fields("_ws.malformed || _ws.expert.severity >= 6291456", "frame.number").empty());
    const std::string expert = command_output("tshark -r '" + air + "' -q -z expert,warn");
    EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Error"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
}

TEST_F(HostRunWlanWfd, TheAnalyserDecryptsEachGroupsDataWithItsPassphraseAndSsid) {
    ASSERT_EQ(run.exit_code, 0) << run.out;
    struct Group {
        const char* ssid;
        const char* passphrase;
        std::string member;  // the other side's address on the air
        std::string owner;
        std::vector<std::string> data;  // source, destination, payload of each data frame, in order
        std::size_t message_1;
    };
    const std::string peer_client = "02:50:2d:50:45:12";
    const std::string own_go = "02:1e:5a:10:00:04";
    const std::string own_client = "02:1e:5a:10:00:05";
    const std::string peer_go = "02:50:2d:50:45:03";
    // The adapter's group: the peer to the group owner, then back. The peer's group: the adapter to the group owner,
    // then back; its message 1 goes twice, the first before the operating system's supplicant listens.
    const Group groups[] = {
        {"DIRECT-tv-tevwlan", "tevwlan-group-pass", peer_client, own_go,
         {peer_client + "\t" + own_go + "\t" + counting(64, 0x10), own_go + "\t" + peer_client + "\t" + counting(100, 0x20)},
         1},
        {"DIRECT-P1-Peer-One", "peer-one-group-pass", own_client, peer_go,
         {own_client + "\t" + peer_go + "\t" + counting(64, 0x30), peer_go + "\t" + own_client + "\t" + counting(80, 0x50)},
         2},
    };
    std::vector<std::string> every_frame;
    for (const Group& group : groups) {
        SCOPED_TRACE(group.ssid);
        EXPECT_EQ(data_frames(air, group.passphrase, group.ssid), group.data);
        EXPECT_TRUE(data_frames(air, "not-the-passphrase", group.ssid).empty());
        EXPECT_TRUE(data_frames(air, group.passphrase, "other-ssid").empty());
        // One handshake between the two; the provisioning association before it had none.
        EXPECT_EQ(handshake_messages(air, group.member, 1), group.message_1);
        for (int number = 2; number <= 4; ++number) EXPECT_EQ(handshake_messages(air, group.member, number), 1u);
        EXPECT_FALSE(contains(run.out, group.passphrase));
    }
    // Every data frame on the air is protected: the four above and no other.
    EXPECT_EQ(lines_of(command_output("tshark -r '" + air + "' -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' " +
                                      "-T fields -e frame.number"))
                  .size(),
              4u);
}

}  // namespace host_run_test
