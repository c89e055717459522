// Scenario eth_wake: the Ethernet adapter put to D3 with a wake pattern armed, woken by a frame that matches it
// (the wake-reason indication carries the saved packet) and then by a magic packet.
#include <cstdio>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "devices/eth_pcie/eth_chip.h"
#include "devices/eth_pcie/eth_controller.h"
#include "devices/eth_pcie/eth_wake.h"
#include "host/ndis_pnp.h"
#include "eth_device_options.h"
#include "scenario.h"

namespace {

// Status code matched against each status indication to pick out the wake-reason indications.
constexpr NDIS_STATUS kWakeReason = 0x40030055;
// NDIS device power states as OID_PNP_SET_POWER takes them: D0 is 1 and D3 is 4.
constexpr ULONG kD0 = 1;
constexpr ULONG kD3 = 4;
// The PCI power-management control and status register, 4 bytes past the power-management
// capability at 0x48. Bit 15 is the PME status and bits 0-1 are the power state.
constexpr std::uint32_t kPmControl = 0x48 + 4;
constexpr std::uint32_t kWakeDescriptor = 0xd6c;
// EtherType carried by both the pattern and the matching frame, written big-endian into bytes
// 12-13.
constexpr std::uint16_t kPatternType = 0x88B5;

std::vector<UCHAR> u32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
// Writes v little-endian at b[at..at+3]. b must already hold at+4 bytes, because nothing is
// resized.
void put32(std::vector<UCHAR>& b, std::size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}
// Reads four bytes in host order with no size check; callers check the buffer length first.
ULONG get32(const std::vector<UCHAR>& b, std::size_t at) {
    ULONG v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}
// Zero-padded hex of at least width digits: hex(0x52) gives "0x00000052".
std::string hex(unsigned long v, int width = 8) {
    char s[24];
    std::snprintf(s, sizeof(s), "0x%0*lx", width, v);
    return s;
}
// Bytes as space-separated two-digit hex, for example "02 1f 3c" for three bytes.
std::string bytes_text(const UCHAR* p, std::size_t n) {
    std::string out;
    char s[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(s, sizeof(s), "%02x", p[i]);
        out += (i == 0 ? "" : " ") + std::string(s);
    }
    return out;
}

// NDIS_PM_WOL_PATTERN: a bitmap pattern on the destination address and the type (bytes 0-5, 12-13).
std::vector<UCHAR> wake_pattern(ULONG id, const std::array<std::uint8_t, 6>& mac) {
    // The fixed 176-byte part of the record, with the pattern id at 148; the mask and the pattern
    // are appended after it.
    std::vector<UCHAR> record(176, 0);
    put32(record, 12, 1);
    put32(record, 148, id);
    // Offsets and sizes are counted from the start of the record: the mask at 176 for 2 bytes and
    // the pattern at 178 (176 + 2) for 14 bytes, so the record is 192 bytes in all.
    put32(record, 160, 176);
    put32(record, 164, 2);
    put32(record, 168, 178);
    put32(record, 172, 14);
    // Each mask bit selects one pattern byte, eight per mask byte: 0x3F is bits 0-5 of the first
    // byte, and 0x30 is bits 4-5 of the second byte, which covers bytes 8-15.
    record.push_back(0x3F);  // bytes 0-5
    record.push_back(0x30);  // bytes 12-13
    // Bytes 6-11 stay zero but are masked out, so a frame from any source matches.
    std::vector<UCHAR> pattern(14, 0);
    std::copy(mac.begin(), mac.end(), pattern.begin());
    pattern[12] = kPatternType >> 8;
    pattern[13] = kPatternType & 0xFF;
    record.insert(record.end(), pattern.begin(), pattern.end());
    return record;
}

}  // namespace

NDIS_HOST_SCENARIO(eth_wake, "sarvnd",
                   "puts the Ethernet adapter to D3 with a wake pattern armed, wakes it with a matching frame "
                   "(wake reason with the saved packet) and with a magic packet") {
    tools::Transcript& t = context.transcript;
    const auto board = tools::eth_board(context);
    if (!board) return false;
    devices::EthController nic(*board);
    const tools::EthFaultPlan faults(context, nic);
    if (!faults.planned()) return false;
    const auto ring_state = tools::add_ring_state(context, nic);
    t.say("controller " + nic.name());

    host::Driver* driver = context.load_driver("sarvnd");
    if (driver == nullptr) return false;
    host::AdapterConfig config;
    config.keywords.set_int("*WakeOnPattern", 1);
    config.keywords.set_int("*WakeOnMagicPacket", 1);
    config.keywords.set_int("*PMARPOffload", 1);  // the wake reason is indicated when an offload keyword is on
    context.apply_settings(config.keywords);
    host::PnpArrival arrival = host::plug_pci_device(*driver, nic.slot(), std::move(config));
    if (!context.expect_true("the PnP handlers take the device", arrival.arrived(), "taken", "refused")) return false;
    host::Adapter& adapter = *arrival.adapter;
    // A refused initialise leaves the adapter halted: no restart, and the PnP removal still follows.
    bool ok = context.expect_status("initialise", NDIS_STATUS_SUCCESS, adapter.initialize());
    // The && skips the restart after a failed initialise; on either failure the device is
    // unplugged and the scenario returns.
    ok = ok && context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
    if (!ok) {
        host::unplug_pci_device(adapter);
        return false;
    }
    // Directed and broadcast, the NDIS packet-type bits 0x1 and 0x8, then one second of machine
    // time passes before the flush.
    adapter.set_value(OID_GEN_CURRENT_PACKET_FILTER, ULONG{0x1 | 0x8});
    context.machine.advance(1000 * host::kNsPerMs);
    t.flush(context.ndis);

    // Each set is followed by a flush, so the driver's log lines appear right after the step that
    // caused them; the lambda returns the status check's result.
    const auto set = [&](const char* what, NDIS_OID oid, std::vector<UCHAR> data) {
        const NDIS_STATUS status = adapter.set(oid, std::move(data)).status;
        t.flush(context.ndis);
        return context.expect_status(what, NDIS_STATUS_SUCCESS, status);
    };
    // Wake-up is enabled and the adapter paused before the D3 request, then 100 ms pass before the
    // mailbox and control register are shown. In the NDIS wake-up bits, 0x3 arms magic packet and
    // pattern, and 0x1 arms magic packet only.
    const auto suspend = [&](ULONG wake) {
        bool good = set("enable wake-up", OID_PNP_ENABLE_WAKE_UP, u32(wake));
        adapter.pause();
        good &= set("set power D3", OID_PNP_SET_POWER, u32(kD3));
        context.machine.advance(100 * host::kNsPerMs);
        t.say("in D3: wake mailbox " + hex(nic.nic_memory(0xd30)) + ", power-management control " +
              hex(nic.config_dword(kPmControl)));
        return good;
    };
    const auto resume = [&](const char* why, devices::EthWakeReason expected) {
        // The control word and the last wake are read before the PME status is cleared below, and
        // the checks use these copies.
        const std::uint32_t pm = nic.config_dword(kPmControl);
        const auto& woke = nic.chip().wake().last_wake();
        // Indexed by EthWakeReason's integer value, so this order must match that enum's.
        static const char* const kReasons[] = {"magic packet", "pattern", "link change"};
        if (woke) {
            t.say(std::string("the controller wakes the host: ") + kReasons[static_cast<int>(woke->reason)] +
                  (woke->pattern >= 0 ? ", pattern entry " + std::to_string(woke->pattern) : std::string()) +
                  ", wake packet descriptor " + hex(woke->descriptor) + ", PME status " +
                  ((pm & 0x8000) ? "set" : "clear"));
        }
        // The lambda updates the scenario's ok directly and returns nothing.
        ok &= context.expect_true(std::string("a wake after ") + why,
                                  woke.has_value() && woke->reason == expected, kReasons[static_cast<int>(expected)],
                                  woke ? kReasons[static_cast<int>(woke->reason)] : "no wake");
        ok &= context.expect_true("PME status", (pm & 0x8000) != 0, "set", "control " + hex(pm));
        // The bus driver takes the PME status and powers the function up before NDIS asks for D0.
        nic.set_config_dword(kPmControl, pm & ~0x8003u);
        ok &= set("set power D0", OID_PNP_SET_POWER, u32(kD0));
        ok &= context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
        context.machine.advance(2000 * host::kNsPerMs);
        t.flush(context.ndis);
    };

    // A pattern on the station address and the type 0x88b5, then D3 with pattern and magic-packet wake.
    ok &= set("add a wake pattern", OID_PM_ADD_WOL_PATTERN, wake_pattern(1, board->mac_address));
    ok &= suspend(0x3);
    // A 96-byte frame: its destination and type match the masked pattern bytes, and bytes 14-95
    // each hold their own index so the saved copy can be compared byte for byte.
    std::vector<std::uint8_t> frame(96);
    std::copy(board->mac_address.begin(), board->mac_address.end(), frame.begin());
    const std::uint8_t source[6] = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x01};
    std::copy(source, source + 6, frame.begin() + 6);
    frame[12] = kPatternType >> 8;
    frame[13] = kPatternType & 0xFF;
    for (std::size_t i = 14; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    t.say("the wire sends a frame that matches the pattern (" + std::to_string(frame.size()) + " bytes)");
    nic.chip().datapath().receive(frame);
    context.machine.advance(50 * host::kNsPerMs);
    // Indications before this index came from earlier steps, so only those raised during the
    // resume are examined.
    const std::size_t before = adapter.status_indications().size();
    resume("the matching frame", devices::EthWakeReason::pattern);
    const auto& statuses = adapter.status_indications();
    std::size_t reasons = 0;
    for (std::size_t i = before; i < statuses.size(); ++i) {
        if (statuses[i].code != kWakeReason) continue;
        ++reasons;
        const auto& b = statuses[i].buffer;
        // A short indication still counts toward reasons, but its fields are not read; every
        // offset read below lies inside the first 184 bytes, where the saved packet begins.
        if (b.size() < 184) continue;
        // The packet sizes sit at 168 and 172; with the 96-byte frame the saved size must be 96.
        const ULONG original = get32(b, 24 + 144), saved = get32(b, 24 + 148);
        t.say("wake-reason indication: reason " + std::to_string(get32(b, 8)) + " (packet), pattern id " +
              std::to_string(get32(b, 24 + 8)) + ", packet " + std::to_string(original) + " bytes, " +
              std::to_string(saved) + " saved");
        t.say("saved packet: " + bytes_text(b.data() + 184, std::min<std::size_t>(saved, 32)) + " ...");
        ok &= context.expect_equal<std::size_t>("saved packet size", frame.size(), saved);
        ok &= context.expect_true("the saved packet is the frame", b.size() >= 184 + saved &&
                                  std::equal(frame.begin(), frame.end(), b.begin() + 184), "same bytes", "different");
    }
    ok &= context.expect_equal<std::size_t>("wake-reason indications", 1, reasons);
    // The driver kept the wake packet and indicates it as a received frame once the link is back.
    std::size_t kept = 0;
    // A receive indication counts only when it carries exactly one frame equal to the wake frame.
    for (const auto& r : adapter.receives())
        if (r.frames.size() == 1 && r.frames[0] == host::Frame(frame.begin(), frame.end())) ++kept;
    t.say("the wake packet indicated as a received frame after the link came back: " + std::to_string(kept));
    ok &= context.expect_equal<std::size_t>("the wake packet received", 1, kept);
    // The indicated receives are handed back before the next suspend.
    adapter.return_receives();

    // A magic packet: six 0xff bytes and the station address sixteen times.
    ok &= suspend(0x1);
    // A 14-byte header: a broadcast destination, the same source and the type 0x0842, the
    // Wake-on-LAN EtherType.
    std::vector<std::uint8_t> magic(14, 0xFF);
    std::copy(source, source + 6, magic.begin() + 6);
    magic[12] = 0x08, magic[13] = 0x42;
    // The payload is 6 + 16 × 6 = 102 bytes after the header, 116 bytes in all.
    magic.insert(magic.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) magic.insert(magic.end(), board->mac_address.begin(), board->mac_address.end());
    t.say("the wire sends a magic packet (" + std::to_string(magic.size()) + " bytes)");
    nic.chip().datapath().receive(magic);
    context.machine.advance(50 * host::kNsPerMs);
    const std::size_t before_magic = adapter.status_indications().size();
    resume("the magic packet", devices::EthWakeReason::magic_packet);
    std::size_t magic_reasons = 0;
    for (std::size_t i = before_magic; i < adapter.status_indications().size(); ++i)
        magic_reasons += adapter.status_indications()[i].code == kWakeReason ? 1 : 0;
    t.say("wake-reason indications after the magic packet: " + std::to_string(magic_reasons) +
          " (the wake kept no packet)");
    ok &= context.expect_equal<std::size_t>("wake-reason indications after the magic packet", 0, magic_reasons);

    context.show_state("back in D0");
    // Teardown runs halt, unplug, then unload; the final flush puts the unload's log lines in the
    // transcript.
    adapter.halt();
    host::unplug_pci_device(adapter);
    driver->unload();
    t.flush(context.ndis);
    return ok;
}
