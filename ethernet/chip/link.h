// Link set-up and link-state update: the single set-up entry, the media-code decoding, pause advertisement and
// resolution, reverse auto-negotiation, the link-poll PHY fix-up, signal detection and cable length.
#pragma once

#include "common/adapter.h"

// Set-up modes written by speed_duplex_decode and the set-up routines.
constexpr ULONG LINK_SETUP_MODE_AUTO = 0;
constexpr ULONG LINK_SETUP_MODE_PHY = 1;
constexpr ULONG LINK_SETUP_MODE_10_HALF = 2;
constexpr ULONG LINK_SETUP_MODE_FIRMWARE = 4;

// Media codes with a meaning of their own.
constexpr ULONG MEDIA_AUTO = 0;
constexpr ULONG MEDIA_AUTO_2 = 2;
constexpr ULONG MEDIA_10_HALF = 3;
constexpr ULONG MEDIA_10_FULL = 4;
constexpr ULONG MEDIA_100_HALF = 5;
constexpr ULONG MEDIA_100_FULL = 6;
constexpr ULONG MEDIA_10_FULL_ALT = 0xff00;
constexpr ULONG MEDIA_100_FULL_ALT = 0xff01;
constexpr ULONG MEDIA_1000_MASTER = 0xff02;
constexpr ULONG MEDIA_LOOPBACK_REPORT = 0xfffe;
constexpr ULONG MEDIA_LOOPBACK = 0xffff;
constexpr ULONG FLOW_CONTROL_AUTO = 0x80000000;

// Interval of the link-poll timer.
constexpr ULONG LINK_POLL_MS = 1000;

// Reverse auto-negotiation states.
constexpr ULONG REVERSE_IDLE = 0;
constexpr ULONG REVERSE_FULL_SENT = 1;
constexpr ULONG REVERSE_GO_10 = 2;
constexpr ULONG REVERSE_GO_10_100 = 3;
constexpr ULONG REVERSE_ADVERTISING_10 = 8;
constexpr ULONG REVERSE_ADVERTISING_10_100 = 9;
constexpr ULONG REVERSE_SETTLED = 16;

// Runs at PASSIVE_LEVEL inside the link serialisation (the link work item, or a PASSIVE routine that holds it).
// Returns the set-up routine's status (0 normally).
ULONG link_setup_dispatch(AdapterContext* ctx);
// The caller stored the new state in link_state first.
ULONG link_state_update(AdapterContext* ctx, ULONG new_state);
// Outputs untouched while link set-up is on hold, zeros under reverse auto-negotiation.
void speed_duplex_decode(AdapterContext* ctx, ULONG code, ULONG* mode, ULONG* speed, ULONG* duplex);
ULONG flow_control_advertisement(AdapterContext* ctx);
// The gigabit advertisement bits of register 9: none once gigabit speeds are disabled.
ULONG gig_advertisement(const AdapterContext* ctx);
ULONG pause_mode_apply(AdapterContext* ctx, ULONG local_bits, ULONG partner_bits);
void reverse_autoneg_check(AdapterContext* ctx);
void reverse_autoneg_step(AdapterContext* ctx);
void phy_link_poll_fixup(AdapterContext* ctx);
bool phy_signal_present(AdapterContext* ctx);
// An estimate in metres; 0xFFFFFFFF when the measurement did not finish.
ULONG cable_length_measure(AdapterContext* ctx);
// The media code a link set-up works with, and whether it is one of the two loopback codes.
bool media_is_loopback(ULONG code);
// The status block's first word: link changed (bit 1) cleared, updated (bit 0) set.
void status_block_link_settled(AdapterContext* ctx);

// Busy polls of the link code are bounded at DISPATCH_LEVEL: one budget of LINK_POLL_BUDGET_US covers a whole
// set-up, after which every poll stops as if its count ran out (the link then reads down and the link interrupt or
// the link-poll timer sets it up again). Below DISPATCH_LEVEL the polls run their full counts.
constexpr ULONG LINK_POLL_BUDGET_US = 5'000;  // half of a DISPATCH stretch's 10 ms: the rest of the stretch stalls too
class LinkPollBudget {
public:
    explicit LinkPollBudget(AdapterContext* ctx);
    ~LinkPollBudget();
    LinkPollBudget(const LinkPollBudget&) = delete;
    LinkPollBudget& operator=(const LinkPollBudget&) = delete;

private:
    AdapterContext* ctx_;
    bool opened_;
};
// False once the budget of the running set-up is spent (never below DISPATCH_LEVEL).
bool link_poll_time_left(AdapterContext* ctx);
