// Scenario wlan_oids: the wireless adapter running its firmware, every supported OID queried, settable ones set.
#include "oid_certification.h"
#include "scenario.h"
#include "wlan_device_options.h"

NDIS_HOST_SCENARIO(wlan_oids, "tevwlan",
                   "runs a wireless adapter and issues its OIDs with short, exact and long buffers") {
    context.enable_traces("tevwlan");
    // Every refusal the OID run provokes is registered in advance. Otherwise each would show up as
    // an unexpected error line.
    context.transcript.expect_error("Hardware_status: 0x0", "the hardware status is logged at error level always");
    // The OID gates log each refusal at error level; this scenario asks for those refusals on purpose.
    context.transcript.expect_error("in valiation routine", "the short buffers are refused");
    context.transcript.expect_error(" Invalid parameter <", "a raw host command shorter than its header is refused");
    context.transcript.expect_error("returning status= NDIS_STATUS_INVALID_PARAMETER",
                                    "a raw host command shorter than its header is refused");
    context.transcript.expect_error("Info buffer cannot be accesses", "a buffer of no bytes is refused");
    // Besides the refusals, the OID gates also log a pending packet filter and variable-size
    // overflows at error level.
    context.transcript.expect_error("returning status= NDIS_STATUS_PENDING",
                                    "the packet filter pends while the firmware applies it");
    context.transcript.expect_error("Cannot validate current operation mode", "OIDs of another operation mode are refused");
    context.transcript.expect_error("Cannot validate current operational state",
                                    "OIDs the present operational state does not take are refused");
    context.transcript.expect_error("returning status= NDIS_STATUS_NOT_SUPPORTED",
                                    "rows whose handlers are not built yet answer not supported");
    context.transcript.expect_error("returning status= NDIS_STATUS_BUFFER_OVERFLOW",
                                    "rows of variable size check their buffers in their handlers");
    context.transcript.expect_error("Unable to validate the size of the supported OID List",
                                    "the short buffers are refused");
    context.transcript.expect_error("Unable to validate the Info buffer size", "the short buffers are refused");
    context.transcript.expect_error("Invalid buffer", "the short buffers are refused");
    // A null driver means the load failed, and the scenario returns before any device is built.
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;

    bool ok = true;
    {
        wlan_usb::WlanUsbConfig device_config;
        if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
        tools::WlanRig rig(context, device_config);
        if (!tools::apply_wlan_faults(context, rig.device)) return false;
        rig.device.plug();
        host::Adapter& adapter = driver->add_adapter(rig.adapter_config());
        // start covers both initialise and restart. Its status sets ok directly.
        ok = context.expect_status("start (initialise and restart)", NDIS_STATUS_SUCCESS, adapter.start());
        if (ok) {
            context.show_state("running");
            // The OIDs run only on a started adapter. certify_oids issues each one with short,
            // exact and long buffers, and its result narrows ok.
            ok &= tools::certify_oids(context, adapter, {OID_GEN_CURRENT_PACKET_FILTER});
            context.show_state("after the OIDs");
        }
        // A refused initialise already left it halted.
        if (adapter.state() != host::AdapterState::Halted) adapter.halt();
    }
    // The rig is destroyed at the closing brace above, so the device is gone before the driver
    // unloads.
    driver->unload();
    context.disable_traces("tevwlan");
    return ok;
}
