// The host's supplicant against the simulated access point's authenticator on the simulated air: the WPA2 and WPA
// handshakes over the firmware's data path, keys installed with KEY_MATERIAL, data protected both ways, and the air
// capture decrypted by the packet analyser with nothing but the passphrase and the SSID.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"
#include "host/machine.h"
#include "wlan_capture.h"
#include "wlan_supplicant.h"

namespace wlan_air_handshake_test {

using namespace wlan_fw;
namespace nb = neighbourhood;
using Bytes = std::vector<std::uint8_t>;

// The station's own address: frames to the access point carry it as the sender, and downlink
// frames are sent to it.
constexpr MacAddress kStation{0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01};
constexpr MacAddress kFar{0x02, 0x99, 0x99, 0x00, 0x00, 0x02};  // a host behind the access point
// The LLC header that data_to_ap puts before the payload. Its 8 bytes are skipped when the
// expected payload is taken.
const Bytes kLlc{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
// Security elements handed to associate(). The WPA2 case uses kRsn and the TKIP case uses kWpa, as
// HandshakeCase pairs them.
const Bytes kRsn{0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
const Bytes kWpa{0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,
                 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};

// Appends the n low bytes of v, least significant first, so put(out, 0x0411, 2) adds 0x11 then
// 0x04. Bytes above n are dropped.
void put(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Two lowercase hex digits per byte, so {0x0a, 0xff} gives "0aff", the form the analyser's lines
// are compared against. The buffer of 3 holds the two digits and the NUL.
std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// The host's end of the firmware: commands framed as the driver frames them, received frames taken apart, the
// supplicant fed with EAPOL and its keys installed with KEY_MATERIAL.
class AirHandshake : public ::testing::Test {
protected:
    // Builds a fresh firmware whose output goes to take() and sends it 0x00a9, the command the
    // value names call init. It then makes the supplicant for this passphrase and SSID. It must
    // run before associate() and the other helpers, since they all use fw or supplicant.
    void start(const std::string& passphrase, const std::string& ssid) {
        FirmwareConfig config;
        config.neighbourhood = connect_neighbourhood();
        fw = std::make_unique<FirmwareSim>(std::move(config), [this](std::uint8_t ep, Bytes b) { take(ep, b); });
        command(0x00a9, {});
        const Bytes name(ssid.begin(), ssid.end());
        auto core = tools::SupplicantCore::make(passphrase, name, kStation, 7);
        ASSERT_TRUE(core.has_value());
        supplicant = std::make_unique<tools::SupplicantCore>(std::move(*core));
    }

    // Frames a command as a 4-byte type, then code, size, sequence and a zero word of 2 bytes
    // each, then the body. The size counts the 8 bytes from the code on plus the body, so a
    // 10-byte body gives 18. The first command carries sequence 1.
    void command(std::uint16_t code, const Bytes& body) {
        Bytes t;
        put(t, kTypeCommand, 4);
        put(t, code, 2);
        put(t, 8 + body.size(), 2);
        put(t, ++counter, 2);
        put(t, 0, 2);
        t.insert(t.end(), body.begin(), body.end());
        fw->handle_host_command(t);
        // Runs the machine until take() sees the reply. answered is then reset so that the next
        // command waits for its own reply.
        machine.run_until([&] { return answered; });
        answered = false;
    }

    // ASSOCIATE as the host builds it: fixed fields, then the TLVs with the element of the network's security.
    std::uint16_t associate(const std::array<std::uint8_t, 6>& bssid, const std::string& ssid, std::uint8_t channel,
                            const Bytes& element) {
        // Fixed fields come first: the BSSID, three 16-bit values and one zero byte, then the
        // TLVs.
        Bytes b(bssid.begin(), bssid.end());
        put(b, 0x0411, 2);
        put(b, 10, 2);
        put(b, 100, 2);
        b.push_back(0);
        auto tlv = [&](std::uint16_t type, const Bytes& value) {
            put(b, type, 2);
            put(b, value.size(), 2);
            b.insert(b.end(), value.begin(), value.end());
        };
        tlv(0x0000, Bytes(ssid.begin(), ssid.end()));
        tlv(0x0003, {channel});
        tlv(0x0004, Bytes(6, 0));
        tlv(0x0001, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
        // The element's first byte becomes the TLV type, and its two-byte header is left out of
        // the value. An empty element, as for WEP, adds no TLV.
        if (!element.empty()) tlv(element[0], Bytes(element.begin() + 2, element.end()));
        tlv(0x0113, Bytes(16, 0));
        // Only a reply with code 0x8012 overwrites this value. If none comes, 0xEEEE is returned
        // and the callers' check for 0 fails.
        last_status = 0xEEEE;
        command(0x0012, b);
        supplicant->associated(bssid, element, element);  // the station took the element from the beacon
        // Kept for serve(), install() and data_to_ap(), which address the access point by it.
        this->bssid = bssid;
        return last_status;
    }

    // Called by the firmware for every output. A command reply sets answered, and for code 0x8012
    // it also records the 16-bit status at byte 14. Events record their 32-bit id. Data frames are
    // cut out using the length at byte 2 and the offset at byte 4, and every one is kept in
    // received.
    void take(std::uint8_t ep, const Bytes& b) {
        const ByteReader r(b);
        if (ep == kCommandInEndpoint && r.u32(0) == kTypeCommand) {
            answered = true;
            if (r.u16(4) == 0x8012) last_status = r.u16(14);
            return;
        }
        if (ep == kCommandInEndpoint && r.u32(0) == kTypeEvent) {
            events.push_back(r.u32(4));
            return;
        }
        if (ep != kDataInEndpoint) return;
        const std::size_t length = r.u16(2);
        const std::size_t offset = r.u16(4);
        const Bytes frame(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + length));
        received.push_back(frame);
        // Bytes 30 and 31 are the EtherType after the 24-byte 802.11 header and the 8-byte LLC
        // header, and 0x888E marks EAPOL. The body from byte 32 on is queued for serve(), and the
        // size check requires at least one body byte.
        if (frame.size() > 32 && frame[30] == 0x88 && frame[31] == 0x8E)
            pending.emplace_back(frame.begin() + 32, frame.end());
    }

    // Runs the supplicant over the EAPOL frames that arrived: answers sent on the data endpoint, keys installed.
    void serve() {
        // The front is copied before erasing because install() runs the machine, and take() may
        // push new frames onto pending meanwhile. The loop keeps going until those are served too.
        while (!pending.empty()) {
            const Bytes eapol = pending.front();
            pending.erase(pending.begin());
            const tools::SupplicantActions actions = supplicant->receive(eapol);
            for (const Bytes& out : actions.send) send_frame(tools::eapol_frame_to(bssid, kStation, out));
            for (const tools::SupplicantKey& key : actions.install) install(key);
        }
    }

    // Wraps an 802.11 frame in the transmit descriptor. It holds the interface, the frame length,
    // kTxPdSize as the offset where the frame follows, and a priority byte that the WMM test reads
    // back as the TID.
    void send_frame(const Bytes& frame, std::uint8_t priority = 0) {
        Bytes t;
        put(t, 0, 2);  // station interface 0
        put(t, frame.size(), 2);
        put(t, kTxPdSize, 2);
        put(t, 0, 2);
        put(t, 0, 4);
        put(t, priority, 1);
        put(t, 0x00010000, 4);  // flags, delay, native 802.11, tx option
        t.insert(t.end(), frame.begin(), frame.end());
        fw->handle_data_out(t);
    }

    // Builds KEY_MATERIAL: action word 1, then a 0x0100 TLV holding key type, key info, length and
    // key, then a 0x0120 TLV holding the peer address. The key type is 1 for TKIP and 2 otherwise,
    // so a 16-byte key makes a 22-byte value.
    void install(const tools::SupplicantKey& key) {
        const std::uint16_t type = key.cipher == wlan_fw::wpa::Cipher::Tkip ? 1 : 2;
        // Pairwise keys use info 0x0006. Group keys use 0x0005 with the key id in the top two
        // bits, so id 2 gives 0x8005.
        const std::uint16_t info = key.pairwise ? 0x0006 : static_cast<std::uint16_t>(0x0005 | (key.key_id << 14));
        Bytes value;
        put(value, type, 2);
        put(value, info, 2);
        put(value, key.key.size(), 2);
        value.insert(value.end(), key.key.begin(), key.key.end());
        Bytes b;
        put(b, 1, 2);
        put(b, 0x0100, 2);
        put(b, value.size(), 2);
        b.insert(b.end(), value.begin(), value.end());
        put(b, 0x0120, 2);
        put(b, 6, 2);
        // Pairwise keys are tied to the access point, and group keys to the broadcast address.
        const MacAddress peer = key.pairwise ? bssid : MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        b.insert(b.end(), peer.begin(), peer.end());
        command(0x005e, b);
    }

    // Lets the air and the supplicant run for a while.
    void run_for(std::uint64_t ns) {
        // Moves time in 1 ms steps and serves EAPOL after each step, so handshake answers go out
        // within a millisecond. It stops at the first step at or past the end.
        const std::uint64_t until = machine.now_ns() + ns;
        while (machine.now_ns() < until) {
            machine.advance(host::kNsPerMs);
            serve();
        }
    }

    // Builds a To-DS data frame: the access point as receiver, the station as sender and kFar as
    // final destination, with sequence 0. Then come kLlc and n bytes counting up from seed modulo
    // 256; n 100 and seed 40 give 40 to 139. The header is 24 bytes.
    Bytes data_to_ap(std::size_t n, std::uint8_t seed) {
        Bytes f;
        put(f, 0x0108, 4);  // data, To DS
        f.insert(f.end(), bssid.begin(), bssid.end());
        f.insert(f.end(), kStation.begin(), kStation.end());
        f.insert(f.end(), kFar.begin(), kFar.end());
        put(f, 0, 2);
        f.insert(f.end(), kLlc.begin(), kLlc.end());
        for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(seed + i));
        return f;
    }

    std::string write_capture(const std::string& name) {
        // The process id keeps parallel runs from sharing a file, and every air record is written
        // with its own time.
        const std::string path = ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".pcap";
        tools::CaptureFile air(path, tools::kLinkTypeIeee80211);
        for (const AirRecord& r : fw->air_log()) air.write(r.time_ns, r.frame);
        return path;
    }

    // What the analyser shows of the capture: one line per frame that has the field, with the 802.11 key given.
    static std::vector<std::string> analyser(const std::string& path, const std::string& key_type,
                                             const std::string& key, const std::string& filter,
                                             const std::string& field) {
        // Runs the packet analyser with 802.11 decryption on and one key entry of key_type. It
        // keeps the frames that pass the display filter and prints only the given field. Its error
        // output is discarded.
        const std::string command = "tshark -r '" + path +
                                    "' -o wlan.enable_decryption:TRUE -o \"uat:80211_keys:\\\"" + key_type +
                                    "\\\",\\\"" + key + "\\\"\" -Y '" + filter + "' -T fields -e " + field +
                                    " 2>/dev/null";
        std::vector<std::string> lines;
        // If the analyser cannot be started, the result is empty, and the comparisons against the
        // expected lines fail.
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[8192];
            while (std::fgets(line, sizeof line, pipe) != nullptr) {
                // Line ends are stripped and blank lines are dropped.
                std::string text(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                if (!text.empty()) lines.push_back(text);
            }
            pclose(pipe);
        }
        return lines;
    }
    // The decrypted data payloads the analyser shows, one hex line per frame.
    static std::vector<std::string> analyser_data(const std::string& path, const std::string& key) {
        return analyser(path, "wpa-pwd", key, "data", "data.data");
    }

    host::Machine machine;
    std::unique_ptr<FirmwareSim> fw;
    std::unique_ptr<tools::SupplicantCore> supplicant;
    // EAPOL bodies waiting for serve(), oldest first.
    std::vector<Bytes> pending;
    // Every data frame the firmware delivered, 802.11 header included. Tests clear it before the
    // send they count.
    std::vector<Bytes> received;
    // Event ids in arrival order.
    std::vector<std::uint32_t> events;
    MacAddress bssid{};
    // Sequence number of the last command sent; it wraps at 16 bits.
    std::uint16_t counter = 0;
    std::uint16_t last_status = 0;
    // Set by take() on a command reply and cleared by command() after its wait.
    bool answered = false;
};

// One network for the handshake test: its BSSID, SSID and passphrase, and the security element
// that associate() sends.
struct HandshakeCase {
    const char* name;
    std::array<std::uint8_t, 6> bssid;
    std::string ssid;
    std::string_view passphrase;
    const Bytes* element;
    std::size_t keys;     // installed by the supplicant: pairwise and group
    std::size_t answers;  // EAPOL frames the station sent: messages 2 and 4, WPA's group message 2 too
};

TEST_F(AirHandshake, TheSupplicantCompletesTheHandshakeAndTheAnalyserDecryptsTheData) {
    // Each case builds its own firmware and supplicant through start().
    const HandshakeCase cases[] = {
        {"WPA2-CCMP", nb::kWpa2, "TV-WPA2", nb::kWpa2Passphrase, &kRsn, 2, 2},
        {"WPA-TKIP", nb::kWpaTkip, "TV-WPA", nb::kWpaPassphrase, &kWpa, 2, 3},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(std::string(c.passphrase), c.ssid);
        ASSERT_EQ(associate(c.bssid, c.ssid, 11, *c.element), 0);
        // After 200 ms of air time, the supplicant and the access point's authenticator must both
        // have finished, with nothing dropped.
        run_for(200 * host::kNsPerMs);
        EXPECT_EQ(supplicant->state(), tools::SupplicantState::Complete);
        const InterfaceState& station = fw->state().interfaces[0];
        EXPECT_EQ(station.ap.authenticator.stage, Authenticator::Stage::done);
        EXPECT_EQ(station.ap.authenticator.dropped, 0u);
        EXPECT_EQ(station.keys.size(), c.keys);

        // Data both ways, protected on the air.
        std::vector<std::string> expected;
        // Sends three uplink frames with payloads of 100, 150 and 200 bytes, seeded 0, 40 and 80.
        // Each must leave with the Protected bit, 0x40 of the second frame-control byte, set. Its
        // payload after the 24-byte header and the LLC header is what the analyser should show.
        for (std::size_t i = 0; i < 3; ++i) {
            const Bytes frame = data_to_ap(100 + 50 * i, static_cast<std::uint8_t>(i * 40));
            send_frame(frame);
            expected.push_back(hex_of(std::span(frame).subspan(24 + kLlc.size())));
            EXPECT_EQ(fw->air_log().back().frame[1] & 0x40, 0x40);
        }
        Bytes msdu = kLlc;
        for (int i = 0; i < 80; ++i) msdu.push_back(static_cast<std::uint8_t>(0xC0 + i));
        received.clear();
        // One downlink frame of 80 payload bytes from kFar. It must arrive once and, after its
        // 24-byte header, equal the MSDU that was sent.
        ASSERT_TRUE(fw->network_send(0, kStation, kFar, msdu));
        machine.run_until_idle();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(Bytes(received[0].begin() + 24, received[0].end()), msdu);
        expected.push_back(hex_of(std::span(msdu).subspan(kLlc.size())));
        // The access point received the station's EAPOL answers plus the three data frames.
        EXPECT_EQ(station.ap.received.size(), c.answers + 3u);

        // The analyser opens every data frame with the passphrase and SSID alone, and none with another one.
        const std::string path = write_capture(std::string("wlan_air_") + c.ssid);
        // All four payloads must appear, in air order, from the passphrase and SSID alone.
        EXPECT_EQ(analyser_data(path, std::string(c.passphrase) + ":" + c.ssid), expected);
        // With another passphrase it shows only the ciphertext of the same frames.
        for (const std::string& line : analyser_data(path, "not the passphrase:" + c.ssid))
            EXPECT_EQ(std::find(expected.begin(), expected.end(), line), expected.end()) << line;
        // The capture file is kept when a check failed.
        if (!HasFailure()) std::remove(path.c_str());
    }
}

// 4000 ms leaves the access point time to give up after its repeated attempts.
TEST_F(AirHandshake, AWrongPassphraseNeverGetsKeysAndTheAccessPointGivesTheStationUp) {
    start("a passphrase nobody set", "TV-WPA2");
    ASSERT_EQ(associate(nb::kWpa2, "TV-WPA2", 11, kRsn), 0);
    run_for(4000 * host::kNsPerMs);
    const InterfaceState& station = fw->state().interfaces[0];
    EXPECT_EQ(fw->state().interfaces[0].link.kind, StationLink::Kind::none);
    EXPECT_TRUE(station.keys.empty());
    EXPECT_NE(supplicant->state(), tools::SupplicantState::Complete);
    // Three messages 1, each answered with a message 2 whose MIC does not check; then deauthentication, reason 15.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], 0x00000008u);
    const auto& log = fw->air_log();
    // The reason is read as a 16-bit value right after the 24-byte header of the last frame on the
    // air.
    EXPECT_EQ(log.back().frame[0], 0xC0);
    EXPECT_EQ(ByteReader(log.back().frame).u16(24), 15);
    // No key was ever installed, so no frame on the air may have the Protected bit set.
    for (const AirRecord& r : log) EXPECT_EQ(r.frame[1] & 0x40, 0) << "a frame protected with a key";
}

// After the first handshake, the access point rekeys the group; gtk_id 2 and completed 2 show that
// the second run finished.
TEST_F(AirHandshake, AGroupRekeyReachesTheStationAndTheNewKeyOpensGroupFrames) {
    start(std::string(nb::kWpa2Passphrase), "TV-WPA2");
    ASSERT_EQ(associate(nb::kWpa2, "TV-WPA2", 11, kRsn), 0);
    run_for(100 * host::kNsPerMs);
    ASSERT_EQ(supplicant->state(), tools::SupplicantState::Complete);
    ASSERT_TRUE(fw->network_rekey_group(0));
    run_for(100 * host::kNsPerMs);
    const InterfaceState& station = fw->state().interfaces[0];
    EXPECT_EQ(station.ap.authenticator.stage, Authenticator::Stage::done);
    EXPECT_EQ(station.ap.authenticator.gtk_id, 2);
    EXPECT_EQ(station.ap.authenticator.completed, 2u);
    received.clear();
    Bytes msdu = kLlc;
    msdu.insert(msdu.end(), 20, 0x77);
    // A broadcast frame now goes out under the group key. Byte 27 is the fourth byte of the CCMP
    // header after the 24-byte header, and its top two bits hold the key id.
    EXPECT_TRUE(fw->network_send(0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kFar, msdu));
    machine.run_until_idle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(fw->air_log().back().frame[24 + 3] >> 6, 2);  // sent with key id 2
}

// Two associations on one firmware: a WEP network with a static key, then a WMM network. The air
// log is cleared between them so that each capture holds only its own frames.
TEST_F(AirHandshake, TheAnalyserDecryptsWepDataAndShowsTheTidOfEachQosDataFrame) {
    start(std::string(nb::kWpa2Passphrase), "TV-WEP40");
    ASSERT_EQ(associate(nb::kWep40, "TV-WEP40", 6, {}), 0);
    // KEY_MATERIAL: WEP default key 0, the one the station sends with.
    Bytes key{1, 0, 0x00, 0x01, 13, 0, 0, 0, 7, 0, 5, 0, 0, 1};
    key.insert(key.end(), nb::kWep40Key.begin(), nb::kWep40Key.end());
    // Sent directly with command(), since install() only ever builds key types 1 and 2.
    command(0x005e, key);
    std::vector<std::string> expected;
    const Bytes frame = data_to_ap(120, 5);
    send_frame(frame);
    expected.push_back(hex_of(std::span(frame).subspan(24 + kLlc.size())));
    Bytes msdu = kLlc;
    msdu.insert(msdu.end(), 33, 0x3C);
    ASSERT_TRUE(fw->network_send(0, kStation, kFar, msdu));
    expected.push_back(hex_of(std::span(msdu).subspan(kLlc.size())));
    const std::string wep = write_capture("wlan_air_wep");
    // The wep key entry is given in hex, and both the uplink and downlink payloads must come out
    // in order.
    EXPECT_EQ(analyser(wep, "wep", "0a1b2c3d4e", "data", "data.data"), expected);
    if (!HasFailure()) std::remove(wep.c_str());

    // A WMM access point: QoS data, each frame with the TID of its priority.
    const Bytes wmm{0xDD, 0x07, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    fw->clear_air_log();
    ASSERT_EQ(associate(nb::kWmm, "TV-WMM", 1, wmm), 0);
    // Each frame's priority goes into its transmit descriptor. The analyser must show the same
    // values as the QoS TIDs in sending order, so each priority reaches the air unchanged.
    for (std::uint8_t priority : {0, 5, 6, 1, 7, 2}) send_frame(data_to_ap(64, priority), priority);
    const std::string qos = write_capture("wlan_air_qos");
    EXPECT_EQ(analyser(qos, "wep", "0a1b2c3d4e", "wlan.fc.type == 2", "wlan.qos.tid"),
              (std::vector<std::string>{"0", "5", "6", "1", "7", "2"}));
    if (!HasFailure()) std::remove(qos.c_str());
}

}  // namespace wlan_air_handshake_test
