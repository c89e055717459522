// Requests with more to them than one command: custom and vendor IEs, heart beats, role switch, power records,
// power save, host sleep, warm reset, and allocation failures on the request paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/wlan_sta.h"
#include "core/wlan_uap.h"
#include "core_sim.h"
#include "interleave_seed.h"

namespace core_misc_requests_test {

using namespace core_test;

// Short names for the two action words a Req carries; several tests check that the core rewrote a
// request's action from one of them to the other.
constexpr ULONG kSet = CORA_ACT_SET;
constexpr ULONG kGet = CORA_ACT_GET;

// A custom-IE request: the list TLV at offset 8, entries {index, mask, length, bytes} from offset 12.
struct CustomIe : Req {
    // Offset where the next entry's header goes; it starts at 12, just past the list TLV's type
    // and length words, and moves on by 6 plus the IE size with each entry.
    size_t end = 12;
    // Only the list's type word is written here; the length word at offset 10 stays unset until
    // the first entry() call writes it.
    CustomIe() : Req(0x200000, 0x20000C, kSet, 3160) { u16(8, 0x0169); }
    // Writes the entry's three header words, copies the IE bytes right after them and advances
    // end. For example, a 10-byte IE added first lands at offset 18, moves end from 12 to 28 and
    // sets the list length to 16. std::copy does not check bounds, so the entries must fit in the
    // payload.
    CustomIe& entry(USHORT index, USHORT mask, const std::vector<UCHAR>& ie) {
        u16(end, index).u16(end + 2, mask).u16(end + 4, static_cast<USHORT>(ie.size()));
        std::copy(ie.begin(), ie.end(), payload.begin() + static_cast<long>(end) + 6);
        end += 6 + ie.size();
        // The list length is rewritten after every entry, so it always covers all entries so far.
        // The refusal cases overwrite it afterwards to make it disagree with the entries.
        u16(10, static_cast<USHORT>(end - 12));
        return *this;
    }
};

// Builds one element as an id byte, a length byte and that many fill bytes, so it is 2 + length
// long; element(0xdd, 8, x) gives 10 bytes. The length must fit in one byte.
std::vector<UCHAR> element(UCHAR id, size_t length, UCHAR fill) {
    std::vector<UCHAR> e(2 + length, fill);
    e[0] = id;
    e[1] = static_cast<UCHAR>(length);
    return e;
}

TEST(CustomIes, AutomaticPlacementAppendsThenMovesOnAndSendsTheList) {
    SimCore core;
    const auto first = std::vector<UCHAR>{0xdd, 8, 1, 2, 3, 4, 5, 6, 7, 8};  // 10 bytes
    CustomIe place;
    // Index 0xFFFF asks the core to choose the slot itself.
    place.entry(0xFFFF, 0x0100, first);
    ASSERT_EQ(core.issue(place), CORA_STATUS_PENDING);
    // The entry comes back with the slot chosen and the slot's whole content.
    EXPECT_EQ(place.get_u16(12), 0u);
    EXPECT_EQ(place.get_u16(14), 0x0100u);
    EXPECT_EQ(place.get_u16(16), 10u);
    EXPECT_EQ(place.get_u16(10), 16u);
    EXPECT_EQ(place.req.action, kSet);
    // The request stays pending until the simulated machine runs long enough for the firmware's
    // answer to complete it.
    core.run(20);
    ASSERT_EQ(core.completions_of(place), 1u);
    EXPECT_EQ(core.completion_of(place)->status, CORA_STATUS_SUCCESS);
    const wlan_fw::ReceivedCommand* sent = core.last_command(0x00f2);
    ASSERT_NE(sent, nullptr);
    // The request carries kSet, but the command to the firmware carries action 1.
    EXPECT_EQ(sent->action, 1u);
    EXPECT_EQ(core.fw->state().interfaces[0].custom_ies.at(0).ie, first);

    // The same IE again: nothing to send.
    CustomIe again;
    again.entry(0xFFFF, 0x0100, first);
    // Slot 0 already holds exactly these bytes under this mask, so the core answers at once and
    // sends no command.
    EXPECT_EQ(core.issue(again), CORA_STATUS_SUCCESS);
    // A different one with the same mask joins slot 0.
    CustomIe second;
    second.entry(0xFFFF, 0x0100, element(0xdd, 8, 0x22));
    ASSERT_EQ(core.issue(second), CORA_STATUS_PENDING);
    // Slot 0 now holds both 10-byte IEs: 10 + 10 = 20.
    EXPECT_EQ(core.priv()->role.custom_ie[0].length, 20u);
    core.run(20);
    // One that would overflow slot 0's 256 bytes takes the next free slot.
    CustomIe big;
    // A 242-byte element would bring slot 0 to 20 + 242 = 262 bytes, over its 256, so placement
    // moves to slot 1.
    big.entry(0xFFFF, 0x0100, element(0xdd, 240, 0x33));
    ASSERT_EQ(core.issue(big), CORA_STATUS_PENDING);
    EXPECT_EQ(big.get_u16(12), 1u);
    core.run(20);
    EXPECT_EQ(core.fw->state().interfaces[0].custom_ies.size(), 2u);

    // A read asks with action 0 and turns the request into a get.
    Req read(0x200000, 0x20000C, kSet, 3160);
    read.u16(8, 0x0169);
    ASSERT_EQ(core.issue(read), CORA_STATUS_PENDING);
    EXPECT_EQ(read.req.action, kGet);
    core.run(20);
    EXPECT_EQ(core.last_command(0x00f2)->action, 0u);
    EXPECT_EQ(read.get_u16(8), 0x0169u);
    // 274 bytes: a 6-byte header and 20 bytes for slot 0, then a header and 242 bytes for slot 1.
    EXPECT_EQ(read.get_u16(10), 6u + 20 + 6 + 242);  // both slots, as the firmware holds them
}

TEST(CustomIes, DeletionByContentAndRefusals) {
    SimCore core;
    // Slot 3 is filled straight in the core's private state, so no command is needed to set up the
    // deletion.
    cora_custom_ie& slot3 = core.priv()->role.custom_ie[3];
    const std::vector<UCHAR> ie = {0xdd, 2, 0xaa, 0xbb};
    slot3.index = 3;
    slot3.mask = 0x20;
    // The IE appears twice here, around a 3-byte element; deletion by content must remove both
    // copies.
    const UCHAR content[] = {0xdd, 2, 0xaa, 0xbb, 0x30, 1, 9, 0xdd, 2, 0xaa, 0xbb};
    std::copy(std::begin(content), std::end(content), slot3.data);
    slot3.length = sizeof content;

    CustomIe remove;
    // Mask 0 together with automatic placement asks the core to delete by content, not to store.
    remove.entry(0xFFFF, 0, ie);
    ASSERT_EQ(core.issue(remove), CORA_STATUS_PENDING);
    // 11 bytes less two 4-byte copies leaves 3 bytes; the remaining element moves to the front,
    // and the bytes freed behind it are zeroed.
    EXPECT_EQ(slot3.length, 3u);  // both occurrences gone
    EXPECT_EQ(slot3.data[0], 0x30);
    EXPECT_EQ(slot3.data[3], 0);
    // The answer lists all twelve slots.
    EXPECT_EQ(remove.get_u16(10), 12u * 6 + 3);
    core.run(20);

    CustomIe nowhere;
    nowhere.entry(0xFFFF, 0, ie);
    // The content is gone from every slot now, so a second deletion finds nothing and is refused
    // at once.
    EXPECT_EQ(core.issue(nowhere), CORA_STATUS_FAILURE);
    EXPECT_EQ(nowhere.req.status_word, 0x8000000Cu);

    // Slot 5 set, then cleared with mask 0 and no bytes.
    CustomIe set5;
    // An explicit index stores into that slot directly; the 4-byte IE makes slot 5 4 bytes long.
    set5.entry(5, 0x0100, ie);
    ASSERT_EQ(core.issue(set5), CORA_STATUS_PENDING);
    EXPECT_EQ(core.priv()->role.custom_ie[5].length, 4u);
    core.run(20);
    CustomIe clear5;
    // Mask 0 and no bytes at an explicit index empty that slot.
    clear5.entry(5, 0, {});
    ASSERT_EQ(core.issue(clear5), CORA_STATUS_PENDING);
    EXPECT_EQ(core.priv()->role.custom_ie[5].length, 0u);
    core.run(20);

    struct Bad {
        const char* name;
        std::function<void(CustomIe&)> make;
    };
    // Each case builds one request the core must refuse before sending anything. Index 12 is one
    // past the twelve slots. 257 bytes exceeds the 256 a slot holds. A list length of 7 ends
    // inside the entry's 8 bytes. The last case sets a list length that runs past the request's
    // buffer.
    const Bad bad[] = {
        {"index 12", [](CustomIe& r) { r.entry(12, 0x0100, {0xdd, 0}); }},
        {"IE of 257 bytes", [](CustomIe& r) { r.entry(2, 0x0100, std::vector<UCHAR>(257, 1)); }},
        {"entry running past the list", [](CustomIe& r) { r.entry(2, 0x0100, {0xdd, 0}).u16(10, 7); }},
        {"list longer than its room", [](CustomIe& r) { r.u16(10, 3145); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        CustomIe r;
        b.make(r);
        EXPECT_EQ(core.issue(r), CORA_STATUS_FAILURE);
        EXPECT_EQ(r.req.status_word, CORA_ERROR_BAD_REQUEST);
    }
    // Every slot in use: no room for an automatic placement.
    for (cora_custom_ie& s : core.priv()->role.custom_ie) {
        s.mask = 0x0010;
        s.length = 250;
    }
    CustomIe full;
    full.entry(0xFFFF, 0x0100, element(0xdd, 20, 1));
    EXPECT_EQ(core.issue(full), CORA_STATUS_FAILURE);
    EXPECT_EQ(full.req.status_word, 0x8000000Cu);
}

TEST(CustomIes, ElementSearchStopsAtAnElementRunningPastTheBuffer) {
    SimCore core;
    const UCHAR list[] = {0x00, 0x02, 'a', 'b', 0x2d, 0x01, 'c'};
    // The search skips the element with id 0 and its 2 bytes. It returns a pointer to the start of
    // the element with id 45, which is at offset 4.
    EXPECT_EQ(wlan_get_specific_ie(core.priv(), list, sizeof list, 45), list + 4);
    EXPECT_EQ(wlan_get_specific_ie(core.priv(), list, sizeof list, 7), nullptr);
    const UCHAR broken[] = {0x2d, 0x05, 'a'};
    // The element claims 5 bytes but only 1 follows. The search returns null and logs the error
    // line once.
    EXPECT_EQ(wlan_get_specific_ie(core.priv(), broken, sizeof broken, 45), nullptr);
    EXPECT_EQ(core.os.count_lines("InterpretIE: Error in processing IE, bytes left < IE length"), 1u);
}

TEST(VendorIes, ThirdOversizedIeIsRefusedAndItsSlotRestored) {
    SimCore core;
    // Builds a vendor-IE set: the slot number at offset 8, the mask at 12, and the IE header (id,
    // length) at 16–17.
    auto vs = [&](ULONG slot, ULONG mask, UCHAR length) {
        Req r(0x200000, 0x200009, kSet, 3160);
        r.u32(8, slot).u32(12, mask);
        r.payload[16] = 0xdd;
        r.payload[17] = length;
        return r;
    };
    // Each IE is 202 bytes. Slot 0 and slot 1 both carry mask bit 1, so that bit's total is
    // already 404.
    Req a = vs(0, 1, 200), b = vs(1, 1 | 2, 200);
    EXPECT_EQ(core.issue(a), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.issue(b), CORA_STATUS_SUCCESS);
    // Slot 2 is given a recognisable old value, to show that a refused set leaves it as it was.
    core.priv()->role.vs_ie[2].mask = 4;
    core.priv()->role.vs_ie[2].ie[1] = 10;
    Req c = vs(2, 1, 200);
    // A third 202-byte IE under bit 1 would make 606, over the 512 the log line names. The request
    // is refused and the slot goes back to its old mask and length.
    EXPECT_EQ(core.issue(c), CORA_STATUS_FAILURE);
    EXPECT_EQ(c.req.status_word, CORA_ERROR_BAD_REQUEST);
    EXPECT_EQ(core.priv()->role.vs_ie[2].mask, 4u);
    EXPECT_EQ(core.priv()->role.vs_ie[2].ie[1], 10u);
    EXPECT_EQ(core.os.count_lines("Total length of VS IEs for scan (606) is over limitation (512)"), 1u);
    Req get(0x200000, 0x200009, kGet, 3160);
    get.u32(8, 1);
    EXPECT_EQ(core.issue(get), CORA_STATUS_SUCCESS);
    // Slot 1 still holds mask 1 | 2 = 3 and its 200-byte length.
    EXPECT_EQ(get.get_u32(12), 3u);
    EXPECT_EQ(get.payload[17], 200);
}

TEST(PowerRecords, FixedAndPerGroupPowerGoOutAsPowerGroups) {
    SimCore core;
    Req fixed(0x80000, 0x80001, kSet, 520);
    // Offset 4 selects the fixed-power form, and the level at offset 8 is 10.
    fixed.u32(4, 0).u32(8, 10);
    ASSERT_EQ(core.issue(fixed), CORA_STATUS_PENDING);
    core.run(20);
    const wlan_fw::ReceivedCommand* sent = core.last_command(0x00d1);
    ASSERT_NE(sent, nullptr);
    // Bytes 4 and 5 are taken from the sent command itself, so the comparison does not depend on
    // them.
    EXPECT_EQ(sent->bytes,
              (std::vector<std::uint8_t>{0xd1, 0x00, 0x34, 0x00, sent->bytes[4], sent->bytes[5], 0, 0, 1,    0,    0,
                                         0,    1,    0,    0,    0,    0x54, 0x01, 0x20, 0x00, 3, 0, 3, 0, 10, 10, 0, 0,
                                         7,    0,    7,    0,    10,   10,   0,    0,    8,    0,    32,   0,    10,
                                         10,   0,    0,    8,    0,    32,   0,    10,   10,   1,    0}));
    EXPECT_EQ(core.completion_of(fixed)->status, CORA_STATUS_SUCCESS);
    // The level is also kept in the core's role state once the command completes.
    EXPECT_EQ(core.priv()->role.tx_power_level, 10);

    Req ht40(0x80000, 0x80002, kSet, 520);
    ht40.u32(4, 2).u32(8, 0x80 | 13).u32(12, 15);
    ASSERT_EQ(core.issue(ht40), CORA_STATUS_PENDING);
    core.run(20);
    sent = core.last_command(0x00d1);
    // Only the bytes from offset 8 on are compared, leaving out the command header.
    const std::vector<std::uint8_t> tail(sent->bytes.begin() + 8, sent->bytes.end());
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0x54, 0x01, 8, 0, 8, 1, 1, 0, 15, 15, 1, 0}));

    Req ofdm(0x80000, 0x80002, kSet, 520);
    // Offsets 8 to 20 give the rate index, two levels, a step and a further word. Only the bytes
    // from offset 20 are compared, which is where the expected group starts.
    ofdm.u32(4, 4).u32(8, 4).u32(12, 5).u32(16, 12).u32(20, 1);
    ASSERT_EQ(core.issue(ofdm), CORA_STATUS_PENDING);
    core.run(20);
    sent = core.last_command(0x00d1);
    const std::vector<std::uint8_t> group(sent->bytes.begin() + 20, sent->bytes.end());
    EXPECT_EQ(group, (std::vector<std::uint8_t>{7, 0, 0, 1, 5, 12, 0, 0}));  // rate index 4: the first OFDM rate
}

TEST(PowerSave, CamSendsTheDisableWithTheRequestThenAQuery) {
    SimCore core;
    // Power save is marked as on before the request, so the switch to CAM has something to turn
    // off.
    core.adapter->ps_mode = 1;
    Req cam(0x90000, 0x90001, kSet, 32);
    cam.u16(4, 0);
    ASSERT_EQ(core.issue(cam), CORA_STATUS_PENDING);
    // The mode changes as soon as the request is issued, before any command is answered.
    EXPECT_EQ(core.adapter->ps_mode, 0u);
    core.run(50);
    const auto codes = core.codes();
    // Two commands with the same code: a disable with action 0x00fe, then a query with action 0.
    // The request still completes only once.
    ASSERT_EQ(codes, (std::vector<std::uint16_t>{0x00e4, 0x00e4}));
    EXPECT_EQ(core.fw->commands()[0].action, 0x00feu);
    EXPECT_EQ(core.fw->commands()[1].action, 0u);
    EXPECT_EQ(core.completions_of(cam), 1u);
}

TEST(PowerSave, SettingsAnsweredAtOnceKeepWhatZeroAndMinusOneSay) {
    SimCore core;
    Req set(0x90000, 0x90006, kSet, 32);
    // Zeros and 0xFFFFFFFF are mixed across the seven fields, to show which value each field
    // treats as "keep". 30 at offset 4 and 7 at offset 16 are stored as given.
    set.u32(4, 30).u32(8, 0).u32(12, 0xFFFFFFFF).u32(16, 7).u32(20, 0).u32(24, 0xFFFFFFFF).u32(28, 0);
    EXPECT_EQ(core.issue(set), CORA_STATUS_SUCCESS);
    EXPECT_EQ(set.req.bytes_done, 8u);
    EXPECT_EQ(core.adapter->null_pkt_interval, 30u);
    EXPECT_EQ(set.get_u32(8), 1u);  // DTIM multiple kept and written back
    // 0xFFFFFFFF at offset 12 leaves the local listen interval at its old value of 0.
    EXPECT_EQ(core.adapter->local_listen_interval, 0u);
    EXPECT_EQ(core.adapter->adhoc_awake_period, 7u);
    EXPECT_EQ(set.get_u32(20), 5u);     // beacon miss time-out kept
    EXPECT_EQ(set.get_u32(24), 1000u);  // delay to power save kept on -1
    EXPECT_EQ(core.adapter->delay_to_ps, 1000u);
    // Every field here is 0. A zero delay to power save is stored, unlike the zeros at offsets 8
    // and 20 above, which kept their old values.
    Req zero_delay(0x90000, 0x90006, kSet, 32);
    zero_delay.u32(24, 0);
    EXPECT_EQ(core.issue(zero_delay), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.adapter->delay_to_ps, 0u);
}

TEST(HostSleep, StoreGetAndActivateWithTheStoredSettings) {
    SimCore core;
    Req store(0x90000, 0x90002, kSet, 32);
    // Action word 0 only stores conditions, GPIO and gap; the get below returns them without any
    // firmware command.
    store.u32(4, 0).u32(8, 0x0F).u32(12, 2).u32(16, 30);
    EXPECT_EQ(core.issue(store), CORA_STATUS_SUCCESS);
    Req get(0x90000, 0x90002, kGet, 32);
    EXPECT_EQ(core.issue(get), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get.get_u32(8), 0x0Fu);
    EXPECT_EQ(get.get_u32(12), 2u);
    EXPECT_EQ(get.get_u32(16), 30u);
    EXPECT_TRUE(core.fw->commands().empty());

    Req cancel(0x90000, 0x90002, kSet, 32);
    // Conditions 0xFFFFFFFF with action 1 ask for a cancel.
    cancel.u32(4, 1).u32(8, 0xFFFFFFFF);
    core.adapter->hw_status = CORA_HW_INIT_DONE;
    EXPECT_EQ(core.issue(cancel), CORA_STATUS_SUCCESS);  // nothing configured: nothing to cancel
    // The cancel answered at once still moves the hardware state from INIT_DONE to READY.
    EXPECT_EQ(core.adapter->hw_status, CORA_HW_READY);

    Req configure(0x90000, 0x90002, kSet, 32);
    configure.u32(4, 1).u32(8, 0x0F).u32(12, 2).u32(16, 30);
    ASSERT_EQ(core.issue(configure), CORA_STATUS_PENDING);
    core.run(20);
    const wlan_fw::ReceivedCommand* sent = core.last_command(0x00e5);
    ASSERT_NE(sent, nullptr);
    // Configuring does reach the firmware, with action 1 and the stored conditions, GPIO and gap.
    EXPECT_EQ(sent->action, 1u);
    EXPECT_EQ(core.fw->state().host_sleep.conditions, 0x0Fu);
    EXPECT_EQ(core.fw->state().host_sleep.gpio, 2);
    EXPECT_EQ(core.fw->state().host_sleep.gap, 30);
    EXPECT_EQ(core.completions_of(configure), 1u);
}

// The host-sleep setting changes in the main process as the firmware's answer comes in; the network's state asked
// for on another processor meanwhile reads it whole: configured or not, never set again once seen set, and set
// for a request after the answer.
TEST(HostSleep, TheNetworksStateAskedForOnAnotherProcessorReadsTheSettingWhole) {
    // Each seed gives a different interleaving of the two processors. The checks must hold for all
    // twelve.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        SimCore core;
        std::vector<std::unique_ptr<Req>> asked;
        for (std::uint64_t i = 0; i < 10; ++i) {
            asked.push_back(std::make_unique<Req>(0x50000, 0x50005, kGet, 148));
            // The raw pointer stays valid as the vector grows, because each Req is owned through
            // its own unique_ptr. The gets are spread out so that some can fall before the answer
            // and some after it.
            core.machine.schedule_after(250'000 * i, PASSIVE_LEVEL, 1, "network state", [&core, r = asked.back().get()] {
                EXPECT_EQ(cora_ioctl(core.adapter, &r->req), CORA_STATUS_SUCCESS);
                core.os.finished();
            });
        }
        Req configure(0x90000, 0x90002, kSet, 32);
        configure.u32(4, 1).u32(8, 0x0F).u32(12, 2).u32(16, 30);
        ASSERT_EQ(core.issue(configure), CORA_STATUS_PENDING);
        core.run(20);
        ASSERT_EQ(core.completions_of(configure), 1u);
        bool seen_set = false;
        for (const auto& r : asked) {
            // Offset 96 of the network-state answer holds the host-sleep configured flag.
            const ULONG configured = r->get_u32(96);
            EXPECT_TRUE(configured == 0 || configured == 1) << configured;
            // Once a get has seen 1, no later get may see 0.
            EXPECT_FALSE(seen_set && configured == 0);
            seen_set = seen_set || configured == 1;
        }
        Req after(0x50000, 0x50005, kGet, 148);
        ASSERT_EQ(core.issue(after), CORA_STATUS_SUCCESS);
        EXPECT_EQ(after.get_u32(96), 1u);
    }
}

// Settings stored and asked for on another processor while the main process cancels host sleep on the firmware's
// next word and reads the gap: each value whole, the old or the new, and the new one kept.
TEST(HostSleep, SettingsStoredOnAnotherProcessorMeetTheAutoCancelWhole) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        SimCore core;
        Req configure(0x90000, 0x90002, kSet, 32);
        // A gap of 0xFF is configured, so a get can tell the old gap from the 30 stored later.
        configure.u32(4, 1).u32(8, 0x0F).u32(12, 2).u32(16, 0xFF);
        ASSERT_EQ(core.issue(configure), CORA_STATUS_PENDING);
        core.run(20);
        ASSERT_EQ(core.adapter->hs_activated, 1);
        Req store(0x90000, 0x90002, kSet, 32);
        store.u32(4, 0).u32(8, 0x0F).u32(12, 3).u32(16, 30);
        std::vector<std::unique_ptr<Req>> asked;
        for (std::uint64_t i = 0; i < 4; ++i) asked.push_back(std::make_unique<Req>(0x90000, 0x90002, kGet, 32));
        // On the other processor: one get, then the store, then three more gets, in that order.
        core.machine.schedule_after(0, PASSIVE_LEVEL, 1, "host-sleep settings", [&core, &store, &asked] {
            EXPECT_EQ(cora_ioctl(core.adapter, &asked[0]->req), CORA_STATUS_SUCCESS);
            EXPECT_EQ(cora_ioctl(core.adapter, &store.req), CORA_STATUS_SUCCESS);
            for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(cora_ioctl(core.adapter, &asked[i]->req), CORA_STATUS_SUCCESS);
            core.os.finished();
        });
        (void)core.os.deliver(event_transfer(0x0014, 0, 0), CORA_USB_EP_CMD_EVENT);
        core.run(20);
        // After the cancel, both the activated and the configured flags are clear.
        EXPECT_EQ(core.adapter->hs_activated, 0);
        EXPECT_EQ(core.adapter->hs_configured, 0);
        // The first get ran before the store in its own sequence, so it must see the old gap.
        EXPECT_EQ(asked[0]->get_u32(16), 0xFFu);
        for (const auto& r : asked) {
            EXPECT_EQ(r->get_u32(8), 0x0Fu);
            const ULONG gpio = r->get_u32(12);
            EXPECT_TRUE(gpio == 2 || gpio == 3) << gpio;
            const ULONG gap = r->get_u32(16);
            EXPECT_TRUE(gap == 0xFF || gap == 30) << gap;
        }
        // The last get follows the store on the same processor, so it must see the store's GPIO
        // and gap.
        EXPECT_EQ(asked.back()->get_u32(12), 3u);
        EXPECT_EQ(asked.back()->get_u32(16), 30u);
        cora_stop_timers(core.adapter);
    }
}

// A cancel keeps the configured conditions for the next activation; a get on another processor meanwhile never
// sees the cancel's own value as the stored one.
TEST(HostSleep, ACancelLeavesTheConfiguredConditionsForGetsOnAnotherProcessor) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        SimCore core;
        Req configure(0x90000, 0x90002, kSet, 32);
        configure.u32(4, 1).u32(8, 0x0F).u32(12, 2).u32(16, 30);
        ASSERT_EQ(core.issue(configure), CORA_STATUS_PENDING);
        core.run(20);
        ASSERT_EQ(core.adapter->hs_configured, 1);
        std::vector<std::unique_ptr<Req>> asked;
        for (std::uint64_t i = 0; i < 4; ++i) asked.push_back(std::make_unique<Req>(0x90000, 0x90002, kGet, 32));
        core.machine.schedule_after(0, PASSIVE_LEVEL, 1, "host-sleep settings asked for", [&core, &asked] {
            for (const auto& r : asked) EXPECT_EQ(cora_ioctl(core.adapter, &r->req), CORA_STATUS_SUCCESS);
            core.os.finished();
        });
        Req cancel(0x90000, 0x90002, kSet, 32);
        // The cancel also repeats GPIO and gap, but only the conditions word reaches the stored
        // settings.
        cancel.u32(4, 1).u32(8, 0xFFFFFFFF).u32(12, 2).u32(16, 30);
        ASSERT_EQ(core.issue(cancel), CORA_STATUS_PENDING);
        core.run(20);
        EXPECT_EQ(core.completions_of(cancel), 1u);
        // The firmware receives the cancel value, while the stored conditions stay 0x0F.
        EXPECT_EQ(core.fw->state().host_sleep.conditions, 0xFFFFFFFFu);
        for (const auto& r : asked) EXPECT_EQ(r->get_u32(8), 0x0Fu);
        Req after(0x90000, 0x90002, kGet, 32);
        ASSERT_EQ(core.issue(after), CORA_STATUS_SUCCESS);
        EXPECT_EQ(after.get_u32(8), 0x0Fu);
        cora_stop_timers(core.adapter);
    }
}

TEST(HeartBeats, HostBeatsOnlyWhenIdleAndTheDeviceIsMissedOnce) {
    SimCore core;
    Req beat(0x200000, 0x200004, kSet, 3160);
    // The periods are in units of 100 ms, so 1 gives 100 ms and 2 gives 200 ms, as the timer
    // checks below show.
    beat.u16(8, 1).u16(12, 2);  // host every 100 ms, device every 200 ms
    ASSERT_EQ(core.issue(beat), CORA_STATUS_PENDING);
    core.run(50);
    const wlan_fw::ReceivedCommand* sent = core.last_command(0x00da);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(core.fw->state().heart_beat.device_period, 2u);
    EXPECT_EQ(core.adapter->host_hb_timer.period_ms, 100u);
    EXPECT_EQ(core.adapter->device_hb_timer.period_ms, 200u);
    // Clearing the log means the beats counted below come only from the idle periods.
    core.fw->clear_commands();

    // Idle: each host period queues one beat and raises one defer event; the firmware's beats keep the link up.
    const size_t events_before = core.os.events.size();
    for (int period = 0; period < 5; ++period) {
        core.run(100);
        core.os.kick();  // the OS side runs the main process for the defer event
    }
    core.run(10);
    size_t beats = 0;
    for (std::uint16_t code : core.codes()) beats += code == 0x00da ? 1 : 0;
    // Five 100 ms periods give four or five beats, depending on where the first timer fires within
    // them.
    EXPECT_GE(beats, 4u);
    EXPECT_LE(beats, 5u);
    size_t defers = 0;
    for (size_t i = events_before; i < core.os.events.size(); ++i)
        defers += core.os.events[i].id == CORA_EVENT_ID_DRV_DEFER_HANDLING ? 1 : 0;
    // Every beat raised one defer event, and no defer event came without a beat.
    EXPECT_EQ(defers, beats);
    EXPECT_EQ(core.os.count_lines("ERROR: No heart beat from device!"), 0u);
    EXPECT_GT(core.fw->state().heart_beat.beats_raised, 0u);

    // Traffic: two successful writes per period stand in for the beat.
    std::vector<std::unique_ptr<Req>> traffic;
    for (int step = 0; step < 20; ++step) {
        // The first four steps cover the first 100 ms. From step 4 on, the log counts only periods
        // with steady traffic.
        if (step == 4) core.fw->clear_commands();  // from the first whole period of traffic on
        traffic.push_back(std::make_unique<Req>(0x50000, 0x50001, kGet, 4548));
        ASSERT_EQ(core.issue(*traffic.back()), CORA_STATUS_PENDING);
        core.run(25);
    }
    size_t beats_in_traffic = 0;
    for (std::uint16_t code : core.codes()) beats_in_traffic += code == 0x00da ? 1 : 0;
    EXPECT_EQ(beats_in_traffic, 0u);

    // The device stops beating (and the host stops asking): the third silent period is reported, once.
    Req quiet(0x200000, 0x200004, kSet, 3160);
    // Offset 10 set to 1 turns the host beat off, and offset 16 set to 1 keeps the device timer.
    // The device period field is 0, which the firmware takes as its new period.
    quiet.u16(10, 1).u16(16, 1);  // host beat off, device timer kept; the firmware's period becomes 0
    ASSERT_EQ(core.issue(quiet), CORA_STATUS_PENDING);
    core.run(20);
    EXPECT_EQ(core.fw->state().heart_beat.device_period, 0u);
    EXPECT_TRUE(core.adapter->device_hb_timer.armed);
    // Three 200 ms device periods fit within 650. The miss is reported in a single line, not once
    // per period.
    core.run(650);
    EXPECT_EQ(core.os.count_lines("ERROR: No heart beat from device!"), 1u);

    // Periods of 0 stop both timers; the firmware stops beating too.
    Req stop(0x200000, 0x200004, kSet, 3160);
    // With all fields 0, both periods are 0, which disarms both timers.
    ASSERT_EQ(core.issue(stop), CORA_STATUS_PENDING);
    core.run(50);
    EXPECT_FALSE(core.adapter->host_hb_timer.armed);
    EXPECT_FALSE(core.adapter->device_hb_timer.armed);
    EXPECT_EQ(core.fw->state().heart_beat.device_period, 0u);
}

TEST(HeartBeats, HostOffAndDeviceKeepLeaveTheirTimers) {
    SimCore core;
    Req beat(0x200000, 0x200004, kSet, 3160);
    beat.u16(8, 20).u16(12, 30);
    ASSERT_EQ(core.issue(beat), CORA_STATUS_PENDING);
    // 20 and 30 in 100 ms units give 2000 and 3000 ms, set as soon as the request is issued.
    EXPECT_EQ(core.adapter->host_hb_timer.period_ms, 2000u);
    EXPECT_EQ(core.adapter->device_hb_timer.period_ms, 3000u);
    Req keep(0x200000, 0x200004, kSet, 3160);
    // The off flag makes the host field of 5 ignored. The keep flag makes the device field of 7
    // ignored, so the device timer stays at 3000.
    keep.u16(8, 5).u16(10, 1).u16(12, 7).u16(16, 1);  // host off, device kept
    ASSERT_EQ(core.issue(keep), CORA_STATUS_PENDING);
    EXPECT_EQ(core.adapter->host_hb_timer.period_ms, 0u);
    EXPECT_FALSE(core.adapter->host_hb_timer.armed);
    EXPECT_EQ(core.adapter->device_hb_timer.period_ms, 3000u);
    EXPECT_TRUE(core.adapter->device_hb_timer.armed);
    Req stop(0x200000, 0x200004, kSet, 3160);
    ASSERT_EQ(core.issue(stop), CORA_STATUS_PENDING);
    core.run(50);
}

TEST(RoleSwitch, StationBecomesMicroApAndTheVersionReadCarriesTheRequest) {
    SimCore core;
    Req role(0x20000, 0x20013, kSet, 135216);
    // A role byte of 1 asks for the micro AP role.
    role.u8(4, 1);
    ASSERT_EQ(core.issue(role), CORA_STATUS_PENDING);
    core.run(100);
    EXPECT_EQ(core.priv()->bss_type, CORA_BSS_TYPE_UAP);
    // The request handlers are switched to the micro AP table along with the BSS type.
    EXPECT_EQ(core.priv()->ops.ioctl, &wlan_ops_uap_ioctl);
    const auto codes = core.codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 0x00f7);
    // The role command is the first one sent. The request completes only after the last command,
    // code 0x0097, has been answered.
    EXPECT_EQ(core.fw->commands().front().bytes.at(8), 2);
    EXPECT_EQ(codes.back(), 0x0097);
    ASSERT_EQ(core.completions_of(role), 1u);
    EXPECT_EQ(core.completion_of(role)->status, CORA_STATUS_SUCCESS);
}

TEST(RoleSwitch, ARoleSwitchWhoseCommandCannotBeQueuedFails) {
    SimCore core;
    core.adapter->hw_status = CORA_HW_RESET;  // only INIT may be queued now
    Req role(0x20000, 0x20013, kSet, 135216);
    role.u8(4, 0);
    // The role command cannot be queued, so the request fails at once with a nonzero status word.
    EXPECT_EQ(core.issue(role), CORA_STATUS_FAILURE);
    EXPECT_NE(role.req.status_word, 0u);
    // Running with the hardware ready again shows that the failed request is never completed
    // later.
    core.adapter->hw_status = CORA_HW_READY;
    core.run(20);
    EXPECT_EQ(core.completions_of(role), 0u);
}

TEST(Maintenance, WarmResetRunsTheStartUpAgainAndCompletesWithTheVersion) {
    SimCore core;
    Req reset(0x200000, 0x200003, kSet, 3160);
    ASSERT_EQ(core.issue(reset), CORA_STATUS_PENDING);
    core.run(500);
    const auto codes = core.codes();
    ASSERT_GE(codes.size(), 3u);
    // The reset's two commands come first; the start-up commands follow, and code 0x0097 comes
    // last.
    EXPECT_EQ(codes[0], 0x00aa);
    EXPECT_EQ(codes[1], 0x00a9);
    EXPECT_EQ(codes.back(), 0x0097);
    ASSERT_EQ(core.completions_of(reset), 1u);
    EXPECT_EQ(core.completion_of(reset)->status, CORA_STATUS_SUCCESS);
}

TEST(Maintenance, DebugInformationSetRestoresWhatAGetAnswered) {
    SimCore core;
    // Each request's kick asks for a pass; it ends before the test reads or changes the counters, so every request
    // here finds no pass under way and is answered at once.
    Req get(0x50000, 0x50006, kGet, 4548);
    ASSERT_EQ(core.issue(get), CORA_STATUS_SUCCESS);
    core.run(10);
    const ULONG timeouts = core.adapter->dbg.num_cmd_timeout;
    // The counters are changed after the get, so the set must put back the values the get
    // reported.
    core.adapter->dbg.num_cmd_timeout = timeouts + 5;
    core.adapter->dbg.last_cmd_index = 3;
    Req set(0x50000, 0x50006, kSet, 4548);
    set.payload = get.payload;
    // The request holds a raw pointer to its payload, so after the copy it is pointed at set's own
    // buffer.
    set.req.payload = set.payload.data();
    ASSERT_EQ(core.issue(set), CORA_STATUS_SUCCESS);
    core.run(10);
    EXPECT_EQ(set.req.bytes_done, 4548u);
    EXPECT_EQ(core.adapter->dbg.num_cmd_timeout, timeouts);
    // A ring position out of its ring is brought back into it.
    put16(set.payload, 4516, 7);
    ASSERT_EQ(core.issue(set), CORA_STATUS_SUCCESS);
    core.run(10);
    EXPECT_EQ(core.adapter->dbg.last_cmd_index, 2u);
}

// The debug record is the main process's own: asked for while a pass runs (here from inside it, as the command goes
// out), the request waits for that pass, which answers it once; a cancelled one is answered by its cancel alone.
TEST(Maintenance, DebugInformationAskedForDuringAPassIsAnsweredByThePassOnce) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "answered");
        SimCore core;
        Req get(0x50000, 0x50006, kGet, 4548);
        cora_status answer = CORA_STATUS_FAILURE;
        bool asked = false;
        const auto forward = core.os.on_command;
        // The hook runs as each command goes out, inside the main process's pass. It issues the
        // get only once, then hands the write on to the previous handler.
        core.os.on_command = [&](const Write& w) {
            if (!asked) {
                asked = true;
                answer = cora_ioctl(core.adapter, &get.req);
                if (cancel) {
                    get.req.action = CORA_ACT_CANCEL;  // a cancel names the request it cancels
                    // The same request issued again with the cancel action cancels the pending
                    // get.
                    cora_ioctl(core.adapter, &get.req);
                }
            }
            forward(w);
        };
        Req reset(0x200000, 0x200003, kSet, 3160);
        ASSERT_EQ(core.issue(reset), CORA_STATUS_PENDING);
        core.run(500);
        ASSERT_TRUE(asked);
        EXPECT_EQ(answer, CORA_STATUS_PENDING);
        if (cancel) {
            ASSERT_EQ(core.completions_of(get), 1u);
            EXPECT_EQ(core.completion_of(get)->status, CORA_STATUS_FAILURE);
            // A cancelled get returns no bytes.
            EXPECT_EQ(get.req.status_word, 0x80000007u);
            EXPECT_EQ(get.req.bytes_done, 0u);
            continue;
        }
        ASSERT_EQ(core.completions_of(get), 1u);
        EXPECT_EQ(core.completion_of(get)->status, CORA_STATUS_SUCCESS);
        EXPECT_EQ(get.req.bytes_done, 4548u);
        // The answer's first word echoes the request's second constructor argument.
        EXPECT_EQ(get32(get.payload, 0), 0x50006u);
    }
}

TEST(AllocationFaults, EachAllocationOfTheRequestPathsFailsCleanly) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Req>()> make;
    };
    const Case cases[] = {
        {"fixed power", [] { return std::make_unique<Req>(Req(0x80000, 0x80001, kSet, 520).u32(8, 10)); }},
        {"per-group power", [] { return std::make_unique<Req>(Req(0x80000, 0x80002, kSet, 520).u32(4, 1).u32(8, 0xFF)); }},
        {"custom IE placement",
         [] {
             auto r = std::make_unique<Req>(0x200000, 0x20000C, kSet, 3160);
             r->u16(8, 0x0169).u16(10, 10).u16(12, 0xFFFF).u16(14, 0x0100).u16(16, 4);
             r->payload[18] = 0xdd;
             r->payload[19] = 2;
             return r;
         }},
        {"debug information", [] { return std::make_unique<Req>(0x50000, 0x50006, kGet, 4548); }},
        {"log counters", [] { return std::make_unique<Req>(0x50000, 0x50001, kGet, 4548); }},
        {"radio off", [] { return std::make_unique<Req>(0x30000, 0x30001, kSet, 20); }},
    };
    for (const Case& c : cases) {
        // Failing allocation 1, 2 or 3 in turn reaches each allocation the request path makes.
        for (std::uint64_t nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(nth));
            SimCore core;
            auto r = c.make();
            core.machine.faults().fail_nth_allocation(nth);
            const std::uint64_t before = core.machine.faults().allocations_seen();
            const cora_status s = core.issue(*r);
            // The fault counts only if at least nth allocations happened during the issue. If
            // fewer happened, the request ran as usual.
            const bool allocated = core.machine.faults().allocations_seen() - before >= nth;
            // A failed allocation further on (the buffer for the answer) loses the answer: the command's
            // time-out then ends the request.
            core.os.cmd_read_posted = false;
            core.run(11000);
            core.os.cmd_read_posted = true;
            core.machine.faults().clear();
            // A request that failed at issue because of the fault must carry an error and never
            // complete. A pending one must complete exactly once, whether by its answer or by its
            // time-out.
            if (allocated && s != CORA_STATUS_PENDING && s != CORA_STATUS_SUCCESS) {
                EXPECT_NE(r->req.status_word, 0u);
                EXPECT_EQ(core.completions_of(*r), 0u);
            } else if (s == CORA_STATUS_PENDING) {
                EXPECT_EQ(core.completions_of(*r), 1u);
            }
        }
    }
}

}  // namespace core_misc_requests_test
