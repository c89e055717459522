// A small miniport for the platform's own tests: loops sent frames back as receives and answers a few OIDs.
#pragma once

#include "platform/io.h"
#include "platform/types.h"

namespace test_miniport {

constexpr ULONG kContextTag = 0x61504d54;  // "TMPa"
constexpr ULONG kTimerTag = 0x74504d54;    // "TMPt"
constexpr ULONG kPoolTag = 0x6c504d54;     // "TMPl"
constexpr ULONG kFrameTag = 0x66504d54;    // "TMPf"
constexpr ULONG kLinkSpeed = 1'000'000;    // answered to OID_GEN_LINK_SPEED (units of 100 bit/s)
constexpr ULONG kVendorId = 0x00ABCDEF;    // answered, pended, to OID_GEN_VENDOR_ID
constexpr ULONG kMaximumFrameSize = 1500;
constexpr ULONG kErrorNoTestValue = 0xC0FF0001;  // error-log code when "TestValue" is absent
constexpr const char* kFirmwareFile = "testfw.bin";

// Misuse the miniport commits on request, so the platform's checks can be seen catching it.
struct Faults {
    bool complete_oid_twice = false;   // the timer completing a pended OID completes it twice
    bool complete_send_twice = false;  // the send handler completes each chain twice
    bool keep_config_open = false;     // initialise does not close its configuration handle
    bool leave_file_mapped = false;    // initialise leaves the firmware file mapped and open
    bool set_options_fails = false;    // the set-options handler refuses
    bool revision_1 = false;           // register the 72-byte revision 1 characteristics
    bool skip_deregister = false;      // unload forgets NdisMDeregisterMiniportDriver
};
extern Faults faults;

// What the miniport saw, for the tests to read.
struct Observed {
    ULONG test_value;        // "TestValue" read at initialise (0 when absent)
    bool test_string_typed;  // "TestString" came back with a string type
    UCHAR network_address[6];
    ULONG network_address_length;
    ULONG firmware_length;
    UCHAR firmware_first_byte;
    ULONG packet_filter;  // last OID_GEN_CURRENT_PACKET_FILTER set
    ULONG unloads;
};
extern Observed observed;

NTSTATUS driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path);
void reset();  // clears faults and observations between tests

}  // namespace test_miniport
