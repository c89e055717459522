// Scenario wlan_load: loads the wireless driver image, shows what it registered with NDIS, and unloads it.
#include <sstream>
#include <string>

#include "host/bugcheck_host.h"
#include "host/trace_host.h"
#include "scenario.h"

namespace {

// The driver's trace provider (its control GUID) and the handlers it must and must not register.
const GUID kWlanTraceControl = *host::parse_guid("bfa91c93-9e18-497c-971b-490d06089e97");

std::string yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace

NDIS_HOST_SCENARIO(wlan_load, "tevwlan", "loads the wireless driver, shows its registrations and unloads it") {
    const std::string path = tools::ScenarioContext::image_path("tevwlan");
    if (path.empty()) {
        context.transcript.say("the tevwlan image is not built");
        return false;
    }
    // A trace consumer listens from the start: loading must write nothing.
    host::trace_enable(kWlanTraceControl, 0, 0x1);
    context.transcript.say("loading " + path);
    host::Driver* driver = context.ndis.load_image(path);
    context.transcript.flush(context.ndis);
    if (driver == nullptr || !driver->loaded()) {
        context.transcript.say("the driver did not load");
        return false;
    }

    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = driver->characteristics();
    std::ostringstream text;
    text << "characteristics: type 0x" << std::hex << int{c.Header.Type} << std::dec << ", revision "
         << int{c.Header.Revision} << ", size " << c.Header.Size << ", NDIS " << int{c.MajorNdisVersion} << "."
         << int{c.MinorNdisVersion};
    context.transcript.say(text.str());
    context.transcript.say("check-for-hang handler: " + yes_no(c.CheckForHangHandlerEx != nullptr) +
                           ", reset handler: " + yes_no(c.ResetHandlerEx != nullptr) +
                           ", one handler for both OID cancels: " +
                           yes_no(c.CancelOidRequestHandler != nullptr &&
                                  c.CancelOidRequestHandler == c.CancelDirectOidRequestHandler));
    context.transcript.say("selective-suspend handlers registered: " + yes_no(driver->selective_suspend() != nullptr));
    const std::size_t providers = host::trace_registration_count(kWlanTraceControl);
    const std::size_t callbacks = host::bugcheck_callback_count();
    context.transcript.say("trace providers registered: " + std::to_string(providers) +
                           ", bug-check callbacks registered: " + std::to_string(callbacks));
    const std::size_t lines_while_loading = host::trace_messages().size();
    context.transcript.say("trace lines written while loading: " + std::to_string(lines_while_loading));

    context.transcript.say("unloading");
    driver->unload();
    context.transcript.flush(context.ndis);
    const std::size_t providers_left = host::trace_registration_count(kWlanTraceControl);
    const std::size_t callbacks_left = host::bugcheck_callback_count();
    context.transcript.say("after unload: trace providers " + std::to_string(providers_left) + ", bug-check callbacks " +
                           std::to_string(callbacks_left) + ", deregistrations " +
                           std::to_string(driver->deregistrations()));
    host::trace_disable(kWlanTraceControl);

    return c.CheckForHangHandlerEx == nullptr && c.ResetHandlerEx == nullptr && providers == 1 && callbacks == 1 &&
           lines_while_loading == 0 && providers_left == 0 && callbacks_left == 0 && driver->deregistrations() == 1;
}
