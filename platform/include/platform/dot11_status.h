// Native 802.11 status codes and the blocks they carry, with the statistics, PMKID, exemption and device-list records.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Native 802.11 status codes (NDIS_STATUS_DOT11_*) and the NDIS ones the wireless driver indicates.
constexpr NDIS_STATUS NDIS_STATUS_DOT11_SCAN_CONFIRM = 0x40030000;
// The codes run consecutively from 0x40030000, except that 0x40030010 is skipped.
constexpr NDIS_STATUS NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED = 0x40030001;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_START = 0x40030006;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_COMPLETION = 0x40030007;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_TKIP_MIC_FAILURE = 0x40030009;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST = 0x4003000A;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_STATE_CHANGED = 0x4003000B;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_LINK_QUALITY = 0x4003000C;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED = 0x4003000D;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED = 0x4003000E;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION = 0x4003000F;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED = 0x40030011;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CAN_SUSTAIN_AP = 0x40030012;

using DOT11_MAC_ADDRESS = UCHAR[6];

// Link quality: the parameters, then uLinkQualityListSize entries at uLinkQualityListOffset.
constexpr UCHAR DOT11_LINK_QUALITY_PARAMETERS_REVISION_1 = 1;
struct DOT11_LINK_QUALITY_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG uLinkQualityListSize;
    ULONG uLinkQualityListOffset;
};
// 12 bytes is the 4-byte header plus two ULONGs. The entries follow at uLinkQualityListOffset, not
// directly after this block.
static_assert(sizeof(DOT11_LINK_QUALITY_PARAMETERS) == 12);
struct DOT11_LINK_QUALITY_ENTRY {
    DOT11_MAC_ADDRESS PeerMacAddr;
    UCHAR ucLinkQuality;
};
// 6 + 1 = 7 bytes. There is no padding because every member is a UCHAR, so entries pack back to
// back.
static_assert(sizeof(DOT11_LINK_QUALITY_ENTRY) == 7);

// PHY state changed.
constexpr UCHAR DOT11_PHY_STATE_PARAMETERS_REVISION_1 = 1;
constexpr ULONG DOT11_PHY_ID_ANY = 0xFFFFFFFF;
struct DOT11_PHY_STATE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG uPhyId;
    BOOLEAN bHardwarePhyState;
    BOOLEAN bSoftwarePhyState;
};
// 4 + 4 + 1 + 1 = 10 bytes, padded to 12 for ULONG alignment.
static_assert(sizeof(DOT11_PHY_STATE_PARAMETERS) == 12);

// Statistics: the fixed part, unicast and multicast MAC counters, then one PHY block per supported PHY.
struct DOT11_MAC_FRAME_STATISTICS {
    ULONGLONG ullTransmittedFrameCount;
    ULONGLONG ullReceivedFrameCount;
    ULONGLONG ullTransmittedFailureFrameCount;
    ULONGLONG ullReceivedFailureFrameCount;
    ULONGLONG ullWEPExcludedCount;
    ULONGLONG ullTKIPLocalMICFailures;
    ULONGLONG ullTKIPReplays;
    ULONGLONG ullTKIPICVErrorCount;
    ULONGLONG ullCCMPReplays;
    ULONGLONG ullCCMPDecryptErrors;
    ULONGLONG ullWEPUndecryptableCount;
    ULONGLONG ullWEPICVErrorCount;
    ULONGLONG ullDecryptSuccessCount;
    ULONGLONG ullDecryptFailureCount;
};
// 14 counters × 8 bytes = 112.
static_assert(sizeof(DOT11_MAC_FRAME_STATISTICS) == 112);
struct DOT11_PHY_FRAME_STATISTICS {
    ULONGLONG ullTransmittedFrameCount;
    ULONGLONG ullMulticastTransmittedFrameCount;
    ULONGLONG ullFailedCount;
    ULONGLONG ullRetryCount;
    ULONGLONG ullMultipleRetryCount;
    ULONGLONG ullMaxTXLifetimeExceededCount;
    ULONGLONG ullTransmittedFragmentCount;
    ULONGLONG ullRTSSuccessCount;
    ULONGLONG ullRTSFailureCount;
    ULONGLONG ullACKFailureCount;
    ULONGLONG ullReceivedFrameCount;
    ULONGLONG ullMulticastReceivedFrameCount;
    ULONGLONG ullPromiscuousReceivedFrameCount;
    ULONGLONG ullMaxRXLifetimeExceededCount;
    ULONGLONG ullFrameDuplicateCount;
    ULONGLONG ullReceivedFragmentCount;
    ULONGLONG ullPromiscuousReceivedFragmentCount;
    ULONGLONG ullFCSErrorCount;
};
// 18 counters × 8 bytes = 144.
static_assert(sizeof(DOT11_PHY_FRAME_STATISTICS) == 144);
constexpr UCHAR DOT11_STATISTICS_REVISION_1 = 1;
struct DOT11_STATISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONGLONG ullFourWayHandshakeFailures;
    ULONGLONG ullTKIPCounterMeasuresInvoked;
    ULONGLONG ullReserved;
    DOT11_MAC_FRAME_STATISTICS MacUcastCounters;
    DOT11_MAC_FRAME_STATISTICS MacMcastCounters;
    DOT11_PHY_FRAME_STATISTICS PhyCounters[1];
};
// The 4-byte header pads to 8 before the ULONGLONGs, and three counters bring the offset to 32.
// The two MAC blocks bring it to 256, and one PHY block gives 400. A record with n PHYs needs 256
// + 144·n bytes.
static_assert(sizeof(DOT11_STATISTICS) == 400);
static_assert(offsetof(DOT11_STATISTICS, MacUcastCounters) == 32);
static_assert(offsetof(DOT11_STATISTICS, PhyCounters) == 256);

// PMKID list: the fixed part, then uNumOfEntries entries.
constexpr UCHAR DOT11_PMKID_LIST_REVISION_1 = 1;
struct DOT11_PMKID_ENTRY {
    DOT11_MAC_ADDRESS BSSID;
    UCHAR PMKID[16];
    ULONG uFlags;
};
// 6 + 16 = 22 bytes, padded to 24 for the ULONG, plus 4 gives 28.
static_assert(sizeof(DOT11_PMKID_ENTRY) == 28);
struct DOT11_PMKID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_PMKID_ENTRY PMKIDs[1];
};
// The 4-byte header plus two ULONGs puts PMKIDs at 12. One entry gives 40, and n entries need 12 +
// 28·n bytes.
static_assert(sizeof(DOT11_PMKID_LIST) == 40);
static_assert(offsetof(DOT11_PMKID_LIST, PMKIDs) == 12);

// Privacy exemption entry.
constexpr USHORT DOT11_EXEMPT_UNICAST = 1;
constexpr USHORT DOT11_EXEMPT_MULTICAST = 2;
constexpr USHORT DOT11_EXEMPT_BOTH = 3;
struct DOT11_PRIVACY_EXEMPTION {
    USHORT usEtherType;
    USHORT usExemptionActionType;
    USHORT usExemptionPacketType;
};
// Three USHORTs with no padding give 6 bytes.
static_assert(sizeof(DOT11_PRIVACY_EXEMPTION) == 6);

// BSS types.
constexpr ULONG dot11_BSS_type_infrastructure = 1;
constexpr ULONG dot11_BSS_type_independent = 2;
// The "any" value matches both infrastructure and independent networks.
constexpr ULONG dot11_BSS_type_any = 3;

// SSID as NDIS carries it.
constexpr ULONG DOT11_SSID_MAX_LENGTH = 32;
// uSSIDLength says how many of the 32 ucSSID bytes are in use; 4 + 32 = 36.
struct DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
};
static_assert(sizeof(DOT11_SSID) == 36);

// One Wi-Fi Direct device of the device list; the element copies follow at the offsets it gives.
struct DOT11_WFD_DEVICE_ENTRY {
    ULONG uPhyId;
    ULONG uChCenterFrequency;  // the PHY-specific union (12 bytes) as the OFDM/ERP/HT PHYs fill it
    ULONG uPhySpecificRest[2];
    DOT11_MAC_ADDRESS dot11BSSID;
    ULONG dot11BSSType;
    DOT11_MAC_ADDRESS TransmitterAddress;
    LONG lRSSI;
    ULONG uLinkQuality;
    USHORT usBeaconPeriod;
    ULONGLONG ullTimestamp;
    ULONGLONG ullBeaconHostTimestamp;
    ULONGLONG ullProbeResponseHostTimestamp;
    USHORT usCapabilityInformation;
    ULONG uBeaconIEsOffset;
    ULONG uBeaconIEsLength;
    ULONG uProbeResponseIEsOffset;
    ULONG uProbeResponseIEsLength;
};
// BSSID ends at 22 and is padded to 24. TransmitterAddress ends at 34 and is padded to 36 for
// lRSSI. usBeaconPeriod at 44 pads to 48 for the timestamps. usCapabilityInformation at 72 pads to
// 76. The last field ends at 92, and the size is padded to 96 for 8-byte alignment.
static_assert(sizeof(DOT11_WFD_DEVICE_ENTRY) == 96);
static_assert(offsetof(DOT11_WFD_DEVICE_ENTRY, dot11BSSID) == 16);
static_assert(offsetof(DOT11_WFD_DEVICE_ENTRY, TransmitterAddress) == 28);
static_assert(offsetof(DOT11_WFD_DEVICE_ENTRY, ullTimestamp) == 48);
static_assert(offsetof(DOT11_WFD_DEVICE_ENTRY, usCapabilityInformation) == 72);
static_assert(offsetof(DOT11_WFD_DEVICE_ENTRY, uProbeResponseIEsLength) == 88);

// A discovery filter of the Wi-Fi Direct discover request.
constexpr UCHAR DISCOVERY_FILTER_BITMASK_DEVICE = 0x1;
constexpr UCHAR DISCOVERY_FILTER_BITMASK_GO = 0x2;
// All four low bits are set, so DEVICE and GO are both included.
constexpr UCHAR DISCOVERY_FILTER_BITMASK_ANY = 0xF;
struct DOT11_WFD_DISCOVER_DEVICE_FILTER {
    DOT11_MAC_ADDRESS DeviceID;
    UCHAR ucBitmask;
    DOT11_SSID GroupSSID;
};
static_assert(sizeof(DOT11_WFD_DISCOVER_DEVICE_FILTER) == 44);
// DeviceID and the bitmask fill 7 bytes, padded to 8 for the ULONG in the SSID; 8 + 36 = 44.
static_assert(offsetof(DOT11_WFD_DISCOVER_DEVICE_FILTER, GroupSSID) == 8);
