// The adapter fields the private diagnostic OIDs own: the LED override and the management firmware's proxy settings.
#pragma once

#include "platform/types.h"

constexpr ULONG KEEPALIVE_SLOTS = 3;
constexpr ULONG KEEPALIVE_FRAME_BYTES = 80;

// One keep-alive frame the management firmware sends while the host sleeps.
struct KeepAliveSlot {
    ULONG interval_ms;
    ULONG length;
    UCHAR frame[KEEPALIVE_FRAME_BYTES];
};

struct ProxyAddress {
    ULONG valid;
    UCHAR address[6];
};

// Handed to the NIC before the host sleeps; they live until cleared and survive resets and power transitions.
struct MgmtProxySettings {
    KeepAliveSlot keepalive[KEEPALIVE_SLOTS];
    ULONG slot_mask;  // bit n: slot n in use
    ULONG proxy_word;
    ProxyAddress address_a;
    ProxyAddress address_b;
};

struct PrivateOidFields {
    ULONG led_override;  // 0xFF6B681B toggled the LED register to its diagnostic value
    ULONG led_saved;     // register 0x40C before the toggle
    MgmtProxySettings proxy;
};
