// Scenario eth_oids: the Ethernet adapter running, every supported OID queried and the settable ones set back.
#include "eth_device_options.h"
#include "host/ndis_pnp.h"
#include "oid_certification.h"
#include "scenario.h"

NDIS_HOST_SCENARIO(eth_oids, "sarvnd",
                   "runs an Ethernet adapter and issues its OIDs with short, exact and long buffers") {
    const auto board = tools::eth_board(context);
    if (!board || !tools::no_device_faults(context)) return false;
    devices::EthController nic(*board);
    const auto ring_state = tools::add_ring_state(context, nic);
    host::Driver* driver = context.load_driver("sarvnd");
    if (driver == nullptr) return false;

    host::AdapterConfig config;
    context.apply_settings(config.keywords);
    host::PnpArrival arrival = host::plug_pci_device(*driver, nic.slot(), std::move(config));
    if (!context.expect_true("the PnP handlers take the device", arrival.arrived(), "taken", "refused")) return false;
    host::Adapter& adapter = *arrival.adapter;
    bool ok = context.expect_status("start (initialise and restart)", NDIS_STATUS_SUCCESS, adapter.start());
    if (ok) {
        context.show_state("running");
        ok &= tools::certify_oids(context, adapter,
                                  {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD, OID_802_3_MULTICAST_LIST,
                                   OID_GEN_INTERRUPT_MODERATION});
        context.show_state("after the OIDs");
    }
    adapter.halt();
    host::unplug_pci_device(adapter);
    driver->unload();
    ok &= context.expect_equal<std::size_t>("allocations left after remove and unload", 0,
                                            context.machine.ledger().count());
    return ok;
}
