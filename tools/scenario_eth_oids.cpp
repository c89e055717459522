// Scenario eth_oids: the Ethernet adapter running, every supported OID queried and the settable ones set back; then
// the packet filter and multicast list deciding which frames the controller takes, an offload change and the
// statistics that follow.
#include "eth_device_options.h"
#include "host/ndis_pnp.h"
#include "oid_certification.h"
#include "scenario.h"

namespace {

using tools::ScenarioContext;

// Builds a 64-byte frame whose only non-zero bytes are the header: the destination in bytes 0-5, a
// fixed locally administered source in 6-11 and the type 0x88B5 in 12-13. Only the destination
// differs between the receive-filter cases.
std::vector<UCHAR> frame_to(const std::array<UCHAR, 6>& destination) {
    std::vector<UCHAR> f(64, 0);
    std::copy(destination.begin(), destination.end(), f.begin());
    const UCHAR source[6] = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x77};
    std::copy(source, source + 6, f.begin() + 6);
    f[12] = 0x88, f[13] = 0xB5;
    return f;
}

// Little-endian bytes of a ULONG, the layout the OID buffers take: 0x0B gives {0x0B, 0x00, 0x00,
// 0x00}.
std::vector<UCHAR> le32(ULONG value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
            static_cast<UCHAR>(value >> 24)};
}

// The packet filter and the multicast list program the controller's receive decision: frames to the station,
// broadcast and listed groups are taken; another station's frame and an unlisted group are not.
bool receive_filter(ScenarioContext& context, host::Adapter& adapter, devices::EthController& nic) {
    bool ok = true;
    devices::EthFilters& filters = nic.chip().filters();
    // Enforcement is on only for these cases and is switched off again before returning, so
    // frames_taken reflects the filter the two OIDs below have just set.
    filters.enforce(true);
    // The group bit (the low bit of the first byte) is set. The unlisted group in the cases
    // differs from this one only in its last byte, so the multicast list decides, not the group
    // bit.
    const std::array<UCHAR, 6> listed{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    // With &= every later check still runs and is reported after an earlier one fails.
    ok &= context.expect_status("packet filter directed, multicast and broadcast", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B)).status);
    ok &= context.expect_status("multicast list of one group", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_802_3_MULTICAST_LIST, std::vector<UCHAR>(listed.begin(), listed.end()))
                                    .status);
    const std::array<UCHAR, 6> station = nic.board().mac_address;
    struct Case {
        const char* what;
        std::array<UCHAR, 6> destination;
        bool taken;
    };
    const Case cases[] = {
        {"to the station", station, true},
        {"to another station", {0x02, 0x00, 0x00, 0x00, 0x00, 0x09}, false},
        {"broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"to the listed group", listed, true},
        {"to a group not listed", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02}, false},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        // The decision is read as a change in the counter across one receive, so the counter is
        // sampled afresh before each frame.
        const std::uint64_t before = filters.frames_taken();
        nic.chip().datapath().receive(frame_to(c.destination));
        const bool taken = filters.frames_taken() != before;
        lines.push_back(std::string(c.what) + ": " + (taken ? "taken" : "dropped"));
        ok &= context.expect_true(std::string("the controller's decision on a frame ") + c.what, taken == c.taken,
                                  c.taken ? "taken" : "dropped", taken ? "taken" : "dropped");
    }
    context.transcript.block("rx filter", lines);
    filters.enforce(false);
    return ok;
}

// TCP over IPv4 checksums on receive only: the change is committed and indicated with the new configuration.
bool offload_change(ScenarioContext& context, host::Adapter& adapter) {
    // A 26-byte buffer whose first four bytes are the NDIS object header: type 0x80, revision 3,
    // size 26. Byte 5 is set to 3, and every other field is left 0.
    std::vector<UCHAR> parameters(26, 0);
    parameters[0] = 0x80, parameters[1] = 3, parameters[2] = 26;
    parameters[5] = 3;
    // Counting from here leaves out earlier indications, so exactly one new indication must follow
    // this set.
    const std::size_t before = adapter.status_indications().size();
    bool ok = context.expect_status("offload parameters: TCP/IPv4 checksum on receive only", NDIS_STATUS_SUCCESS,
                                    adapter.set(OID_TCP_OFFLOAD_PARAMETERS, parameters).status);
    ok &= context.expect_equal<std::size_t>("current-configuration indications", 1,
                                            adapter.status_indications().size() - before);
    // The same header in a 20-byte buffer still claims revision 3 and 26 bytes, so the set is
    // refused and bytes_needed reports 26.
    std::vector<UCHAR> short_parameters(parameters.begin(), parameters.begin() + 20);
    const host::OidResult short_set = adapter.set(OID_TCP_OFFLOAD_PARAMETERS, short_parameters);
    ok &= context.expect_status("revision 3 offload parameters in 20 bytes", NDIS_STATUS_INVALID_LENGTH,
                                short_set.status);
    ok &= context.expect_equal<ULONG>("bytes needed for revision 3", 26, short_set.bytes_needed);
    // Only the status of a statistics query with a 152-byte buffer is checked, not its contents.
    const host::OidResult stats = adapter.query(OID_GEN_STATISTICS, 152);
    ok &= context.expect_status("statistics", NDIS_STATUS_SUCCESS, stats.status);
    return ok;
}

}  // namespace

NDIS_HOST_SCENARIO(eth_oids, "sarvnd",
                   "runs an Ethernet adapter and issues its OIDs with short, exact and long buffers") {
    // An error-log entry that the initialise writes is declared as expected before anything runs,
    // with its reason.
    context.transcript.expect_error("error log 0x4005000f", "the informational entry of an initialise (\"LogLevelInfo\" 1)");
    const auto board = tools::eth_board(context);
    if (!board) return false;
    devices::EthController nic(*board);
    // The fault plan and the ring state are locals, so they last until the scenario returns.
    const tools::EthFaultPlan faults(context, nic);
    if (!faults.planned()) return false;
    const auto ring_state = tools::add_ring_state(context, nic);
    host::Driver* driver = context.load_driver("sarvnd");
    if (driver == nullptr) return false;

    host::AdapterConfig config;
    context.apply_settings(config.keywords);
    host::PnpArrival arrival = host::plug_pci_device(*driver, nic.slot(), std::move(config));
    // A refused arrival returns at once, with no adapter to halt or unplug.
    if (!context.expect_true("the PnP handlers take the device", arrival.arrived(), "taken", "refused")) return false;
    host::Adapter& adapter = *arrival.adapter;
    bool ok = context.expect_status("start (initialise and restart)", NDIS_STATUS_SUCCESS, adapter.start());
    // The OID steps run only after a successful start; the halt, unplug and unload below run
    // either way.
    if (ok) {
        context.show_state("running");
        ok &= tools::certify_oids(context, adapter,
                                  {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD, OID_802_3_MULTICAST_LIST,
                                   OID_GEN_INTERRUPT_MODERATION});
        ok &= receive_filter(context, adapter, nic);
        ok &= offload_change(context, adapter);
        context.show_state("after the OIDs");
    }
    // A refused initialise already left it halted.
    if (adapter.state() != host::AdapterState::Halted) adapter.halt();
    host::unplug_pci_device(adapter);
    driver->unload();
    // The machine's allocation ledger must be empty once halt, unplug and unload have run, meaning
    // every allocation was freed by then.
    ok &= context.expect_equal<std::size_t>("allocations left after remove and unload", 0,
                                            context.machine.ledger().count());
    return ok;
}
