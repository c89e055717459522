// The wireless station as NDIS drives it in the scenarios: scan, the connection profile, connect and disconnect
// through their OIDs, with each connection indication told by name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/ndis_host.h"
#include "scenario.h"

namespace tools {

using MacBytes = std::array<std::uint8_t, 6>;
std::string mac_text(const std::uint8_t* mac);

// The native 802.11 indication names the scenarios show ("NDIS_STATUS_DOT11_CONNECTION_START"); null for others.
const char* dot11_indication_name(NDIS_STATUS code);

// What NDIS sets before a connect request.
struct StationProfile {
    std::string ssid;
    ULONG bss_type = 1;  // 1 infrastructure, 2 independent
    ULONG auth_algorithm = 1;
    ULONG unicast_cipher = 0;
    ULONG multicast_cipher = 0;
};

// OID buffers of the station's requests.
std::vector<UCHAR> scan_request_buffer();
std::vector<UCHAR> ssid_list_buffer(std::string_view ssid);
std::vector<UCHAR> algorithm_list_buffer(ULONG value);

// The error-level lines a connect brings that are no fault: a pended request, a scan-table refresh.
void expect_connect_errors(ScenarioContext& context);
// A broadcast scan through OID_DOT11_SCAN_REQUEST, run until its confirmation; false (told) when either fails.
bool scan_networks(ScenarioContext& context, host::Adapter& adapter);
// Sets the desired BSS type and SSID, the authentication algorithm and both ciphers; false (told) on a refusal.
bool set_station_profile(ScenarioContext& context, host::Adapter& adapter, const StationProfile& profile);

struct ConnectOutcome {
    bool completed = false;           // the OID completed, exactly once
    NDIS_STATUS oid_status = NDIS_STATUS_PENDING;
    bool associated = false;          // an association completion with status 0
    bool connected = false;           // the connection completion with status 0
    MacBytes bssid{};
};
// OID_DOT11_CONNECT_REQUEST, run until it completes; the indications it raised are told by name.
ConnectOutcome connect_station(ScenarioContext& context, host::Adapter& adapter);
// OID_DOT11_DISCONNECT_REQUEST; the indications it raised are told by name. False when it was refused.
bool disconnect_station(ScenarioContext& context, host::Adapter& adapter);
// A MAC reset of the port with its default MIB (OID_DOT11_RESET_REQUEST), as NDIS resets a port; false (told) when
// it fails. `what` names the port in the transcript ("reset the <what> port").
bool reset_port(ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port, const std::string& what);
// Tells the native 802.11 indications from `from` on, by name with their main fields.
void tell_indications(ScenarioContext& context, const host::Adapter& adapter, std::size_t from);

}  // namespace tools
