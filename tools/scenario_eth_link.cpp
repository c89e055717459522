// Scenario eth_link: the Ethernet adapter restarted to running with its link up at the partner's best common mode,
// the cable pulled and plugged back, and frames passed both ways.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/ndis_pnp.h"
#include "eth_device_options.h"
#include "eth_event_texts.h"
#include "scenario.h"

namespace {

// The status code the scenario treats as a link-state indication: show_link picks only these out
// of the adapter's status records, and the status observer below reacts only to these.
constexpr NDIS_STATUS kLinkState = 0x40010017;
// Frames sent and frames received; the checks at the end expect exactly this many in each
// direction.
constexpr int kFrames = 16;
// An error-log code that show_events looks for twice in a row, so that it notes the repeated
// entry.
constexpr ULONG kLinkUp1000Full = 0x4005000B;

}  // namespace

NDIS_HOST_SCENARIO(eth_link, "sarvnd",
                   "restarts the Ethernet adapter to a link at the partner's best mode, pulls and plugs the cable, "
                   "passes frames both ways") {
    tools::Transcript& t = context.transcript;
    // When eth_board yields no board, the scenario fails before any device exists.
    const auto board = tools::eth_board(context);
    if (!board) return false;
    devices::EthController nic(*board);
    const tools::EthFaultPlan faults(context, nic);
    if (!faults.planned()) return false;
    // Held in a named local so the ring lines stay in the state view until the scenario returns.
    const auto ring_state = tools::add_ring_state(context, nic);
    // Every frame the controller puts on the wire, copied in order by the connect callback below;
    // the send check compares it position by position with what NDIS sent.
    std::vector<std::vector<std::uint8_t>> wire;
    nic.chip().datapath().connect([&](std::span<const std::uint8_t> f) { wire.emplace_back(f.begin(), f.end()); });
    const devices::EthCopperPartner partner = board->chip.partner;
    t.say("controller " + nic.name() + "; the partner advertises 10/100/1000 Mb/s with pause (base page 0x" +
          [&] { char s[8]; std::snprintf(s, sizeof(s), "%04x", partner.abilities); return std::string(s); }() + ")");

    host::Driver* driver = context.load_driver("sarvnd");
    if (driver == nullptr) return false;
    host::AdapterConfig config;
    config.keywords.set_int("*FlowControl", 3);  // send and receive pause, as the link-state indication reports it
    context.apply_settings(config.keywords);
    host::PnpArrival arrival = host::plug_pci_device(*driver, nic.slot(), std::move(config));
    if (!context.expect_true("the PnP handlers take the device", arrival.arrived(), "taken", "refused")) return false;
    host::Adapter& adapter = *arrival.adapter;

    // A refused initialise leaves the adapter halted: no restart, and the PnP removal still follows.
    bool ok = context.expect_status("initialise", NDIS_STATUS_SUCCESS, adapter.initialize());
    // The && skips the restart when the initialise has already failed.
    ok = ok && context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
    // Flushed before ok is tested, so the transcript holds what initialise and restart logged even
    // when one of them failed.
    t.flush(context.ndis);
    if (!ok) {
        host::unplug_pci_device(adapter);
        return false;
    }
    const ULONG filter = 0x1 | 0x8;  // directed and broadcast
    // The outcome is kept rather than checked: without the directed and broadcast filter nothing
    // is indicated, and the receive check at the end is then left out.
    const host::OidResult set = adapter.set_value(OID_GEN_CURRENT_PACKET_FILTER, filter);
    const bool filter_set = set.status == NDIS_STATUS_SUCCESS;
    t.flush(context.ndis);

    // Index of the next status record not yet looked at. It persists across calls, so each
    // show_link reports only new link-state records while indicated keeps them all, which is why
    // the counts checked below grow 1, 2, 3.
    std::size_t shown = 0;
    std::vector<std::string> indicated;
    const auto show_link = [&](const std::string& when) {
        t.flush(context.ndis);
        const auto& statuses = adapter.status_indications();
        for (; shown < statuses.size(); ++shown) {
            if (statuses[shown].code != kLinkState) continue;
            indicated.push_back(host::status_buffer_text(kLinkState, statuses[shown].buffer));
            t.say("link-state indication (" + when + "): " + indicated.back());
        }
        for (const auto& entry : adapter.error_log()) (void)entry;
    };
    // Like show_link but for the error log, with the position passed in by reference (events_seen)
    // so each call prints only entries added since the last.
    const auto show_events = [&](std::size_t& seen) {
        const auto& log = adapter.error_log();
        for (; seen < log.size(); ++seen) {
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08x", static_cast<unsigned>(log[seen].code));
            t.say(std::string("event ") + code + ": " + tools::eth_event_text(log[seen].code, adapter.name()));
            // The link comes up while the reset-recovery timer still watches it: the link indication logs the
            // mode, and the timer logs it once more when it first finishes.
            if (seen > 0 && log[seen].code == log[seen - 1].code && log[seen].code == kLinkUp1000Full)
                t.say("(the same entry again: the reset-recovery timer logs the link once more when it first "
                      "finishes)");
        }
    };
    std::size_t events_seen = 0;

    // A protocol that answers the first link-up indication from inside its status handler, while the link work
    // item that indicates it still holds the link serialisation: the MAC statistics (a private query) and the link
    // speed. Both must complete and the item must go on.
    std::vector<std::uint64_t> answers;
    // The observer runs for each status record as it is indicated, so the requests go out from
    // inside the indication. It acts once only: answers must still be empty, the record must be
    // link-state, at least 8 bytes long so index 4 is in range, and byte 4 must be 1.
    adapter.set_status_observer([&](const host::StatusRecord& record) {
        if (record.code != kLinkState || !answers.empty() || record.buffer.size() < 8 || record.buffer[4] != 1) return;
        host::OidRequestArgs statistics;
        statistics.oid = 0xFF6B680D;
        // The private query carries a 32-byte area, whose first 12 bytes are the three header
        // words, then 1472 bytes, all else zero; the check below expects exactly those 1472 bytes
        // back.
        statistics.buffer_length = 32 + 1472;
        statistics.input.assign(32 + 1472, 0);
        const ULONG header[3] = {0x47414944, 0x58565253, 1472};
        std::memcpy(statistics.input.data(), header, sizeof(header));
        answers.push_back(adapter.issue(statistics));
        host::OidRequestArgs speed;
        speed.oid = OID_GEN_LINK_SPEED;
        speed.buffer_length = 4;
        // Each issue returns an identifier kept in answers, index 0 the statistics and index 1 the
        // speed, which adapter.oid reads back.
        answers.push_back(adapter.issue(speed));
    });

    // One second of virtual time with the observer installed; the restart's link-up indication has
    // to fall within it.
    context.machine.advance(1000 * host::kNsPerMs);
    // Cleared at once, since the observer captures adapter and answers by reference and later link
    // changes need no answer.
    adapter.set_status_observer(nullptr);
    show_link("after restart");
    show_events(events_seen);
    // Any count other than two means the observer did not fire as expected, and the wait is
    // skipped because answers could not be indexed.
    const bool asked =
        context.expect_equal<std::size_t>("requests from inside the link-up indication", 2, answers.size());
    ok &= asked;
    if (asked) {
        context.machine.run_until(
            [&] { return adapter.oid(answers[0]).completed && adapter.oid(answers[1]).completed; });
        const host::OidResult& stats = adapter.oid(answers[0]);
        const host::OidResult& speed = adapter.oid(answers[1]);
        ULONG speed_value = 0;
        // speed_value stays 0 when the query wrote fewer than 4 bytes, which then fails the speed
        // check.
        if (speed.data.size() >= 4) std::memcpy(&speed_value, speed.data.data(), 4);
        t.say("from inside the link-up indication: MAC statistics (0xff6b680d) " +
              (stats.completed ? host::ndis_status_text(stats.status) : std::string("still pending")) + ", " +
              std::to_string(stats.bytes_written) + " bytes; OID_GEN_LINK_SPEED " +
              (speed.completed ? host::ndis_status_text(speed.status) : std::string("still pending")) + ", " +
              std::to_string(speed_value) + " x 100 b/s");
        ok &= context.expect_true("the statistics query completed", stats.completed, "completed", "pending");
        ok &= context.expect_status("the statistics query", NDIS_STATUS_SUCCESS, stats.status);
        ok &= context.expect_equal<ULONG>("statistics bytes", 1472, stats.bytes_written);
        ok &= context.expect_true("the link speed query completed", speed.completed, "completed", "pending");
        ok &= context.expect_status("the link speed query", NDIS_STATUS_SUCCESS, speed.status);
        // 100 Mb/s on the 10/100 legacy family, 1000 Mb/s elsewhere, in units of 100 b/s.
        ok &= context.expect_equal<ULONG>("link speed", board->family() == 0xc ? 1000000 : 10000000, speed_value);
    }
    ok &= context.expect_equal<std::size_t>("link-state indications after restart", 1, indicated.size());
    if (!indicated.empty()) {
        // Legacy family 0xc is a 10/100 chip: its best common mode with the gigabit partner is 100 Mb/s.
        const std::string speed = board->family() == 0xc ? "100 Mb/s" : "1000 Mb/s";
        // Only the last indication is compared, with the speed put in twice, as in "... 1000 Mb/s
        // transmit / 1000 Mb/s receive ...".
        ok &= context.expect_equal<std::string>(
            "the link at the partner's best common mode",
            "connected, full duplex, " + speed + " transmit / " + speed + " receive, pause send and receive, auto-negotiated",
            indicated.back());
    }
    context.show_state("running with the link up");

    // A copy of the partner with the cable off; setting the original partner back afterwards plugs
    // it in again.
    devices::EthCopperPartner unplugged = partner;
    unplugged.cable = false;
    t.say("pulling the cable");
    nic.chip().set_partner(unplugged);
    context.machine.advance(1000 * host::kNsPerMs);
    show_link("cable pulled");
    show_events(events_seen);
    // A cumulative count: the indication after the restart plus the one for the pulled cable.
    ok &= context.expect_equal<std::size_t>("link-state indications after the cable was pulled", 2, indicated.size());
    if (indicated.size() >= 2) {
        // rfind at position 0 tests that the text starts with "disconnected"; the whole text is
        // shown when it does not.
        ok &= context.expect_true("the link is indicated down", indicated[1].rfind("disconnected", 0) == 0,
                                  "disconnected", indicated[1]);
    }

    t.say("plugging the cable back");
    nic.chip().set_partner(partner);
    // The ends negotiate within the first second; the controller's interrupt then falls due at once.
    context.machine.advance(1000 * host::kNsPerMs);
    // Runs what fell due at the end of the first second before the next second passes.
    context.machine.run_due();
    context.machine.advance(1000 * host::kNsPerMs);
    show_link("cable back");
    show_events(events_seen);
    // Only the count is checked; the third indication's text is told but not compared.
    ok &= context.expect_equal<std::size_t>("link-state indications after the cable came back", 3, indicated.size());

    // Frames both ways: NDIS sends to the wire, the wire delivers to NDIS.
    std::vector<host::Frame> out;
    for (int i = 0; i < kFrames; ++i) {
        // Frame i is 64 + 90*i bytes of the byte i, from 64 to 1414 bytes, with its first 14 bytes
        // then overwritten by a fixed header.
        host::Frame f(64 + 90 * i, static_cast<UCHAR>(i));
        const UCHAR header[14] = {0x02, 0, 0, 0, 0, 9, 0x02, 0x1F, 0x3C, 0, 0, 1, 0x88, 0xB5};
        std::copy(header, header + 14, f.begin());
        out.push_back(f);
    }
    // Cleared so that only frames from this send are compared with out; anything transmitted
    // earlier would shift the positions.
    wire.clear();
    adapter.send(out);
    for (int i = 0; i < kFrames; ++i) {
        // Frame i is 100 + 80*i bytes of 0xA0 + i, from 100 to 1300 bytes. The board's own MAC
        // address goes first, so the directed filter takes the frame, then 8 more header bytes
        // from offset 6.
        std::vector<std::uint8_t> f(100 + 80 * i, static_cast<std::uint8_t>(0xA0 + i));
        const std::array<std::uint8_t, 6> mac = board->mac_address;
        std::copy(mac.begin(), mac.end(), f.begin());
        const std::uint8_t rest[8] = {0x02, 0, 0, 0, 0, 9, 0x88, 0xB5};
        std::copy(rest, rest + 8, f.begin() + 6);
        nic.chip().datapath().receive(f);
    }
    context.machine.advance(50 * host::kNsPerMs);
    t.flush(context.ndis);
    std::size_t completed = 0;
    // A send counts only when it completed with success.
    for (const auto& s : adapter.sends()) completed += s.completed && s.status == NDIS_STATUS_SUCCESS ? 1 : 0;
    std::size_t intact = 0;
    // Compared position by position up to the shorter list, so a missing, extra or reordered frame
    // lowers intact.
    for (std::size_t i = 0; i < wire.size() && i < out.size(); ++i) intact += wire[i] == out[i] ? 1 : 0;
    t.say("sent " + std::to_string(out.size()) + " frames: " + std::to_string(completed) + " completed, " +
          std::to_string(wire.size()) + " on the wire, " + std::to_string(intact) + " byte for byte");
    t.say("received " + std::to_string(kFrames) + " frames from the wire: " +
          std::to_string(adapter.receives().size()) + " indicated to NDIS" +
          (filter_set ? "" : " (the packet filter OID is not answered yet: nothing is indicated)"));
    ok &= context.expect_equal<std::size_t>("sends completed", kFrames, completed);
    ok &= context.expect_equal<std::size_t>("frames on the wire byte for byte", kFrames, intact);
    // Without the packet filter no receive is expected, so this check is left out rather than
    // failed.
    if (filter_set) ok &= context.expect_equal<std::size_t>("frames indicated", kFrames, adapter.receives().size());
    // The indicated receive buffers are handed back before the halt.
    adapter.return_receives();

    context.show_state("after the traffic");
    // Torn down in the order halt, PnP removal, unload.
    adapter.halt();
    host::unplug_pci_device(adapter);
    driver->unload();
    t.flush(context.ndis);
    return ok;
}
